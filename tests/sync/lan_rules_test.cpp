// The pure rules of the LAN exchange as tables: URL parsing, the
// local-network test, the tag rule and the tag token, and the choice of the
// address shown to the other device from an interface list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/kiv.h"
#include "platform/net.h"
#include "sync/lan.h"

namespace {

TEST(SyncLanRules, ParseUrl) {
  struct row {
    const char* url;
    int result;
    const char* host;
    int port;
  };
  const row rows[] = {
      {"http://192.168.1.20:9000", 0, "192.168.1.20", 9000},
      {"https://laptop:1/x/y", 0, "laptop", 1},
      {"192.168.1.20", 0, "192.168.1.20", 8766},
      {"host.local/path:99", 0, "host.local", 8766},  // the port is in the host part only
      {"h:65535", 0, "h", 65535},
      {"h:8080abc", 0, "h", 8080},   // read as a number prefix
      {"a:b:7000", 0, "a:b", 7000},  // the last ':' splits
      {"h:0", -1, "", 0},
      {"h:65536", -1, "", 0},
      {"h:", -1, "", 0},
      {"h:-5", -1, "", 0},
      {"http://:8766", -1, "", 0},
      {"http://", -1, "", 0},
      {"", -1, "", 0},
      {"/x", -1, "", 0},
  };
  for (const row& r : rows) {
    char host[128] = "unchanged";
    int port = 0;
    EXPECT_EQ(sync_parse_url(r.url, host, sizeof host, &port), r.result) << r.url;
    if (r.result == 0) {
      EXPECT_STREQ(host, r.host) << r.url;
      EXPECT_EQ(port, r.port) << r.url;
    }
  }
  // The host is cut to the buffer; nulls are refused.
  char small[5];
  int port = 0;
  EXPECT_EQ(sync_parse_url("abcdefgh:81", small, sizeof small, &port), 0);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(port, 8766);  // the ':' was cut off with the rest
  EXPECT_EQ(sync_parse_url(nullptr, small, sizeof small, &port), -1);
  EXPECT_EQ(sync_parse_url("h", nullptr, 5, &port), -1);
  EXPECT_EQ(sync_parse_url("h", small, sizeof small, nullptr), -1);
}

TEST(SyncLanRules, UrlIsLocal) {
  struct row {
    const char* url;
    int local;
  };
  const row rows[] = {
      {"http://192.168.0.7", 1},
      {"http://192.168.255.1:9000", 1},
      {"10.0.0.1", 1},
      {"127.0.0.1:8766", 1},
      {"100.64.0.1", 1},
      {"100.127.255.255", 1},
      {"100.63.255.255", 0},
      {"100.128.0.0", 0},
      {"169.254.3.4", 1},
      {"172.16.0.1", 1},
      {"172.31.255.255", 1},
      {"172.15.0.1", 0},
      {"172.32.0.1", 0},
      {"192.169.0.1", 0},
      {"203.0.113.9", 0},
      {"1.2.3.4:80", 0},
      {"192.168.01.1", 0},  // a leading zero: judged as a name, with a dot
      {"192.168.1.256", 0},
      {"192.168.1", 0},
      {"192.168.1.1.5", 0},
      {"laptop", 1},
      {"Laptop:9000", 1},
      {"laptop.", 1},
      {"l4ptop", 1},
      {"4laptop", 0},
      {"_printer", 0},
      {"box.local", 1},
      {"box.LOCAL.", 1},
      {"nas.lan", 1},
      {"pi.home.arpa", 1},
      {".local", 0},
      {".", 0},
      {"example.com", 0},
      {"evil.local.example.com", 0},
      {"bad host", 0},
      {"ba%d", 0},
      {"http://", -1},
      {"http://:5", -1},
      {"http://laptop:0", -1},
      {"", -1},
  };
  for (const row& r : rows) EXPECT_EQ(sync_url_is_local(r.url), r.local) << r.url;
  EXPECT_EQ(sync_url_is_local(nullptr), -1);
}

TEST(SyncLanRules, TagRuleAndToken) {
  struct row {
    const char* tag;
    bool ok;
  };
  const row rows[] = {
      {"rome", true},      {"Rome", true},      {"a/b", true},   {"x.y:z", true},
      {"due", true},       {"dues:2030", true}, {"", false},     {"-rome", false},
      {"a b", false},      {"a\tb", false},     {"a,b", false},  {"a|b", false},
      {"due:2030", false}, {"DUE:2030", false}, {"a\nb", false}, {"a\rb", false},
  };
  const char* token = "0123456789abcdef0123456789abcdef";
  for (const row& r : rows) {
    EXPECT_EQ(kiv_scope_key_ok(r.tag) == 1, r.ok) << r.tag;
    char out[65];
    EXPECT_EQ(sync_tag_token(token, r.tag, out, sizeof out), r.ok ? 0 : -1) << r.tag;
    if (r.ok) {
      EXPECT_EQ(std::strlen(out), 64u);
    }
  }
  std::string long_ok(255, 'k'), too_long(256, 'k');
  EXPECT_EQ(kiv_scope_key_ok(long_ok), 1);
  EXPECT_EQ(kiv_scope_key_ok(too_long), 0);

  // Case folds away; another tag or another token gives another token.
  char a[65], b[65], c[65], d[65], e[65];
  ASSERT_EQ(sync_tag_token(token, "rome", a, sizeof a), 0);
  ASSERT_EQ(sync_tag_token(token, "ROME", b, sizeof b), 0);
  ASSERT_EQ(sync_tag_token(token, "venice", c, sizeof c), 0);
  ASSERT_EQ(sync_tag_token("fedcba9876543210fedcba9876543210", "rome", d, sizeof d), 0);
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  EXPECT_STRNE(a, d);
  // A tag longer than one 64-byte piece: every piece counts.
  std::string t1(200, 'q'), t2(200, 'q');
  t2[150] = 'r';
  ASSERT_EQ(sync_tag_token(token, t1.c_str(), d, sizeof d), 0);
  ASSERT_EQ(sync_tag_token(token, t2.c_str(), e, sizeof e), 0);
  EXPECT_STRNE(d, e);
  char small[64];
  EXPECT_EQ(sync_tag_token(token, "rome", small, sizeof small), -1);
  EXPECT_EQ(sync_tag_token(nullptr, "rome", a, sizeof a), -1);
  EXPECT_EQ(sync_tag_token(token, nullptr, a, sizeof a), -1);
}

uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(SyncLanRules, AddressFromTheInterfaceList) {
  struct row {
    std::vector<net_iface_addr> list;
    const char* want;  // null: none
  };
  const row rows[] = {
      {{{ip(127, 0, 0, 1), true, true}, {ip(192, 168, 1, 5), true, false}}, "192.168.1.5"},
      {{{ip(192, 168, 1, 5), false, false}, {ip(10, 1, 2, 3), true, false}},
       "10.1.2.3"},  // down is passed over
      {{{ip(203, 0, 113, 9), true, false}, {ip(172, 20, 0, 4), true, false}}, "172.20.0.4"},  // private first
      {{{ip(169, 254, 1, 1), true, false}, {ip(100, 64, 9, 9), true, false}}, "100.64.9.9"},
      {{{ip(169, 254, 1, 1), true, false}, {ip(203, 0, 113, 9), true, false}}, "203.0.113.9"},
      {{{ip(169, 254, 1, 1), true, false}}, "169.254.1.1"},
      {{{ip(10, 0, 0, 1), true, false}, {ip(10, 0, 0, 2), true, false}}, "10.0.0.1"},  // the first of a rank
      {{{ip(127, 0, 0, 1), true, true}}, nullptr},
      {{{ip(127, 0, 0, 2), true, false}}, nullptr},  // loopback range even without the flag
      {{}, nullptr},
  };
  for (const row& r : rows) {
    std::string out = "none";
    int got = net_pick_lan_address(r.list.data(), r.list.size(), out);
    if (r.want) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(out, r.want);
    } else {
      EXPECT_EQ(got, -1) << out;
    }
  }
}

}  // namespace
