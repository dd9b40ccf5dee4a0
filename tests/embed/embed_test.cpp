// embed_test.cpp - libkiv_embed as a host program sees it.
//
// The C host (host.c) drives an index through every entry point and checks
// each answer itself; here its final texts are compared with what the real
// kiv command line says about the same index, and the same host runs under
// valgrind and, built against the installed tree, through pkg-config with
// both the shared and the static library. Two threads with a handle each
// write one index at once; the Python example runs as a host author would
// run it; the library exports exactly its entry points.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embed/kiv_embed.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

#if !EMBED_SANITIZED
// Every block freed while a secret is being watched is searched for it:
// the library must wipe clear text before it hands its memory back.
extern "C" void __libc_free(void* p);  // NOLINT(bugprone-reserved-identifier): the C library's own free
namespace {
std::atomic<const char*> watched_secret{nullptr};
std::atomic<int> freed_blocks{0}, freed_with_secret{0};
}  // namespace
extern "C" void free(void* p) {
  const char* secret = watched_secret.load();
  if (p && secret) {
    freed_blocks++;
    if (memmem(p, malloc_usable_size(p), secret, std::strlen(secret))) freed_with_secret++;
  }
  __libc_free(p);
}
#endif

using kivtest::kiv_env;
using kivtest::run_kiv;
using kivtest::run_opts;
using kivtest::run_result;

namespace {

// The entry points a host may call, and nothing else.
const std::set<std::string> kEntryPoints = {
    "kiv_embed_url_is_local",
    "kiv_embed_pull",
    "kiv_embed_sync_pull",
    "kiv_embed_serve",
    "kiv_embed_sync_serve",
    "kiv_embed_tag_count",
    "kiv_embed_sync_serve_tag",
    "kiv_embed_sync_pull_tag",
    "kiv_embed_open",
    "kiv_embed_close",
    "kiv_embed_free",
    "kiv_embed_store",
    "kiv_embed_store_encrypted",
    "kiv_embed_reveal",
    "kiv_embed_del",
    "kiv_embed_untag",
    "kiv_embed_rename_tag",
    "kiv_embed_update",
    "kiv_embed_set_value",
    "kiv_embed_set_value_text",
    "kiv_embed_doc_read",
    "kiv_embed_display",
    "kiv_embed_recall_page",
    "kiv_embed_recall",
    "kiv_embed_find",
    "kiv_embed_timeline",
    "kiv_embed_timeline_key",
    "kiv_embed_due",
    "kiv_embed_tags",
    "kiv_embed_tags_page",
    "kiv_embed_tags_prefix",
    "kiv_embed_keys",
    "kiv_embed_keys_many",
    "kiv_embed_count",
    "kiv_embed_next_id",
    "kiv_embed_compact",
    "kiv_embed_export_bundle",
    "kiv_embed_import_bundle",
    "kiv_embed_import_links",
    "kiv_embed_sync_folder",
    "kiv_embed_sync_folder_force",
    "kiv_embed_default_set",
    "kiv_embed_locate",
};

run_result sh(const std::string& command, const run_opts& base = {}) {
  run_opts o = base;
  o.binary = "/bin/sh";
  return run_kiv({"-c", command}, o);
}

// The "@@ NAME LEN" sections of the host's output.
std::map<std::string, std::string> sections(const std::string& out) {
  std::map<std::string, std::string> s;
  size_t at = 0;
  while ((at = out.find("@@ ", at)) != std::string::npos) {
    size_t eol = out.find('\n', at);
    std::string head = out.substr(at + 3, eol - at - 3);
    size_t sp = head.rfind(' ');
    size_t len = std::stoul(head.substr(sp + 1));
    s[head.substr(0, sp)] = out.substr(eol + 1, len);
    at = eol + 1 + len;
  }
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// A timeline row "ID|TIME|KEYS|VALUE" as the command line's long form
// prints it: "ID\tYYYY-MM-DD HH:MMZ\tKEYS\tVALUE".
std::string as_long_form(const std::string& row) {
  size_t a = row.find('|'), b = row.find('|', a + 1), c = row.find('|', b + 1);
  std::string time = row.substr(a + 1, b - a - 1);
  std::string shown = time.substr(0, 10) + " " + time.substr(11, 5) + "Z";
  std::string keys = row.substr(b + 1, c - b - 1);
  return row.substr(0, a) + "\t" + shown + "\t" + (keys.empty() ? "(no keys)" : keys) + "\t" +
         row.substr(c + 1);
}

std::string long_form(const std::string& rows) {
  std::string out;
  for (const auto& r : lines(rows)) out += as_long_form(r) + "\n";
  return out;
}

// Runs the C host on a fresh index in ENV; its sections.
std::map<std::string, std::string> run_host(const kiv_env& env, const std::string& ix,
                                            const std::vector<std::string>& wrapper = {}) {
  std::string scratch = env.root / "scratch";
  mkdir(scratch.c_str(), 0700);
  run_opts o = env.opts();
  std::vector<std::string> args(wrapper.begin(), wrapper.end());
  if (wrapper.empty()) {
    o.binary = EMBED_HOST;
  } else {
    o.binary = wrapper[0];
    args.erase(args.begin());
    args.push_back(EMBED_HOST);
  }
  args.push_back(ix);
  args.push_back(scratch);
  run_result r = run_kiv(args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
  return sections(r.out);
}

TEST(EmbedHost, EveryEntryPointAgreesWithTheCommandLine) {
  kiv_env env;
  std::string ix = env.root / "ix";
  auto s = run_host(env, ix);
  ASSERT_FALSE(s.empty());
  auto kiv = [&](const std::vector<std::string>& args) {
    std::vector<std::string> a = {"-f", ix};
    a.insert(a.end(), args.begin(), args.end());
    run_result r = env.run(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(s["recall job"], kiv({"job"}));
  EXPECT_EQ(s["recall job"], "1|call Marina back\n2|https://example.org/b\n");
  EXPECT_EQ(s["recall chores"], kiv({"chores"}));
  EXPECT_EQ(s["find e"], kiv({"--find", "e"}));
  EXPECT_EQ(long_form(s["timeline"]), kiv({"--timeline", "-l"}));
  EXPECT_EQ(lines(s["timeline"]).size(), 10u);
  // The keyed timeline is newest first; the long recall lists by id.
  auto job = lines(long_form(s["timeline job"]));
  auto recall_job = lines(kiv({"-l", "job"}));
  EXPECT_EQ(std::vector<std::string>(job.rbegin(), job.rend()), recall_job);
  EXPECT_EQ(long_form(s["due"]), kiv({"--due"}));
  EXPECT_NE(s["due"].find("|pay rent\n"), std::string::npos);
  std::string tags;
  for (const auto& row : lines(s["tags"])) {
    size_t bar = row.find('|');
    char line[600];
    (void)std::snprintf(line, sizeof line, "%6ld  %s\n", std::stol(row.substr(0, bar)),
                        row.substr(bar + 1).c_str());
    tags += line;
  }
  EXPECT_EQ(tags, kiv({"--tags"}));
  EXPECT_NE(kiv({"--show", "1"}).find("keys:  " + s["keys 1"] + "\n"), std::string::npos);
  EXPECT_NE(kiv({"--show", "3"}).find("keys:  " + s["keys 3"] + "\n"), std::string::npos);
  EXPECT_NE(kiv({"--stats"}).find("records: " + s["count"] + "\n"), std::string::npos);
  // The default the host set is where the command line now goes.
  run_result where = env.run({"--where"});
  EXPECT_EQ(where.out, s["locate"] + "\n");
  run_result check = env.run({"-f", ix, "--check"});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST(EmbedHost, UnderValgrindNoLeakAndNoInvalidAccess) {
  if (EMBED_SANITIZED) GTEST_SKIP() << "the sanitizer build runs the host under ASan instead";
  kiv_env env;
  auto s = run_host(env, env.root / "ix",
                    {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                     "--errors-for-leak-kinds=definite,indirect", "--show-leak-kinds=definite,indirect"});
  EXPECT_EQ(s["recall job"], "1|call Marina back\n2|https://example.org/b\n");
}

TEST(EmbedInstall, InstalledTreeBuildsHostsThroughPkgConfig) {
  if (EMBED_SANITIZED) GTEST_SKIP() << "the installed library of a sanitizer build needs its runtime first";
  kiv_env env;
  std::string prefix = env.root / "prefix";
  run_result inst = sh(std::string("'") + EMBED_CMAKE +
                       "' --install '" KIV_BUILD_DIR "' --component embed --prefix '" + prefix + "'");
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  run_result pc = sh("find '" + prefix + "' -name kiv_embed.pc");
  ASSERT_EQ(pc.status, 0);
  std::string pcdir = pc.out.substr(0, pc.out.rfind('/'));
  ASSERT_FALSE(pcdir.empty()) << "no kiv_embed.pc installed";
  std::string env_pc = "export PKG_CONFIG_PATH='" + pcdir + "'; ";
  // The installed header is the one in the source tree.
  run_result hdr = sh("cmp '" + prefix + "/include/kiv_embed.h' '" EMBED_HEADER "'");
  EXPECT_EQ(hdr.status, 0) << hdr.out;
  // Shared: the library found through the file's own flags.
  run_result shared = sh(env_pc + "'" EMBED_C_COMPILER "' -std=c11 -o '" + env.root / "host_shared" +
                         "' '" EMBED_HOST_SOURCE
                         "' $(pkg-config --cflags --libs kiv_embed) "
                         "-Wl,-rpath,$(pkg-config --variable=libdir kiv_embed)");
  ASSERT_EQ(shared.status, 0) << shared.err;
  run_result needed = sh("objdump -p '" + env.root / "host_shared" + "'");
  EXPECT_NE(needed.out.find("NEEDED               libkiv_embed.so.1"), std::string::npos) << needed.out;
  // Static: the archive and its private dependencies, beside a host that
  // has functions of its own under names the engine uses.
  run_result stat = sh(env_pc + "'" EMBED_C_COMPILER "' -std=c11 -o '" + env.root / "host_static" +
                       "' '" EMBED_HOST_SOURCE
                       "' $(pkg-config --cflags kiv_embed) "
                       "$(pkg-config --variable=libdir kiv_embed)/libkiv_embed.a "
                       "$(pkg-config --static --libs kiv_embed | sed 's/-lkiv_embed//')");
  ASSERT_EQ(stat.status, 0) << stat.err;
  needed = sh("objdump -p '" + env.root / "host_static" + "'");
  EXPECT_EQ(needed.out.find("libkiv_embed"), std::string::npos) << needed.out;
  for (const char* host : {"host_shared", "host_static"}) {
    std::string scratch = env.root / (std::string("scratch-") + host);
    mkdir(scratch.c_str(), 0700);
    run_opts o = env.opts();
    o.binary = env.root / host;
    run_result r = run_kiv({env.root / (std::string("ix-") + host), scratch}, o);
    EXPECT_EQ(r.status, 0) << host << ": " << r.err;
  }
}

TEST(EmbedSymbols, TheLibraryExportsExactlyItsEntryPoints) {
  run_result nm = sh("nm -D --defined-only '" EMBED_LIBRARY "'");
  ASSERT_EQ(nm.status, 0) << nm.err;
  std::set<std::string> exported;
  for (const auto& l : lines(nm.out)) {
    std::istringstream in(l);
    std::string addr, kind, name;
    if (in >> addr >> kind >> name) exported.insert(name.substr(0, name.find('@')));
  }
  EXPECT_EQ(exported, kEntryPoints);
  // The header declares the same names.
  std::string header = kivtest::read_file(EMBED_HEADER);
  std::set<std::string> declared;
  std::regex decl("(kiv_embed_[a-z_]+)\\(");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it)
    declared.insert((*it)[1]);
  EXPECT_EQ(declared, kEntryPoints);
  // The header stands alone in C99 and in C++ (the oldest standard).
  for (const char* compile :
       {"'" EMBED_C_COMPILER "' -std=c99 -x c", "'" EMBED_CXX_COMPILER "' -std=c++98 -x c++"}) {
    run_result r = sh(
        std::string(
            "printf '#include \"kiv_embed.h\"\\nint main(void) { return kiv_embed_open(0) != 0; }\\n' | ") +
        compile + " -pedantic -Wall -Wextra -Werror -I'" +
        std::string(EMBED_HEADER).substr(0, std::string(EMBED_HEADER).rfind('/')) + "' -fsyntax-only -");
    EXPECT_EQ(r.status, 0) << compile << ": " << r.err;
  }
  run_result soname = sh("objdump -p '" EMBED_LIBRARY "'");
  EXPECT_NE(soname.out.find("SONAME               libkiv_embed.so.1"), std::string::npos) << soname.out;
  // The static library defines no other name of its own: what else it
  // holds globally are the C++ library's weak template copies.
  run_result ar = sh("nm -g --defined-only '" EMBED_ARCHIVE "'");
  ASSERT_EQ(ar.status, 0) << ar.err;
  std::set<std::string> archived;
  for (const auto& l : lines(ar.out)) {
    std::istringstream in(l);
    std::string addr, kind, name;
    if (!(in >> addr >> kind >> name)) continue;
    if (kind == "W" || kind == "V" || kind == "u") continue;
    archived.insert(name);
  }
  EXPECT_EQ(archived, kEntryPoints);
  // The program carries none of them.
  run_result prog = sh("nm '" KIV_BINARY "' | grep -c kiv_embed_");
  EXPECT_EQ(prog.out, "0\n");
}

TEST(EmbedThreads, TwoHandlesSavingAndDeletingAtOnceNeverShareAnId) {
  kiv_env env;
  std::string ix = env.root / "ix";
  constexpr int kSaves = 120;
  struct worker {
    std::vector<long> ids;
    long deleted = 0;
    int failures = 0;
  } work[2];
  std::atomic<int> ready{0};
  auto run = [&](int t) {
    kiv_embed* h = kiv_embed_open(ix.c_str());
    if (!h) {
      work[t].failures++;
      return;
    }
    ready++;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kSaves; ++i) {
      std::string value = "thread " + std::to_string(t) + " value " + std::to_string(i);
      std::string keys = "both t" + std::to_string(t);
      long id = kiv_embed_store(h, keys.c_str(), value.c_str());
      if (id <= 0) {
        work[t].failures++;
        continue;
      }
      work[t].ids.push_back(id);
      // Every third record is deleted again while the other thread saves.
      if (i % 3 == 2) {
        if (kiv_embed_del(h, id) == 0)
          work[t].deleted++;
        else
          work[t].failures++;
      }
    }
    kiv_embed_close(h);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::set<long> all;
  for (const auto& w : work) {
    EXPECT_EQ(w.failures, 0);
    EXPECT_EQ(w.ids.size(), static_cast<size_t>(kSaves));
    all.insert(w.ids.begin(), w.ids.end());
  }
  EXPECT_EQ(all.size(), 2u * kSaves) << "an id was given twice";
  EXPECT_EQ(kiv_embed_count(ix.c_str()), 2L * kSaves - work[0].deleted - work[1].deleted);
  run_result check = env.run({"-f", ix, "--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "");
  // Each thread's records are under its own key, all of them under both.
  kiv_embed* h = kiv_embed_open(ix.c_str());
  ASSERT_NE(h, nullptr);
  char* rows = kiv_embed_recall(h, "both", 0);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(lines(rows).size(), static_cast<size_t>(2L * kSaves - work[0].deleted - work[1].deleted));
  kiv_embed_free(rows);
  kiv_embed_close(h);
}

// The command line hands a replaced store to a detached process to free;
// a host's process is never forked: the library frees in place. With the
// test as the reaper of its orphans, any process started from here (and
// left to be nobody's child) would come back to it as a child.
TEST(EmbedHost, StoreEditsAndCompactionNeverStartAProcessFromTheHost) {
  kiv_env env;
  std::string ix = env.root / "ix";
  kiv_embed* h = kiv_embed_open(ix.c_str());
  ASSERT_NE(h, nullptr);
  long id = kiv_embed_store(h, "a", "a value to edit");
  ASSERT_GT(id, 0);
  long other = kiv_embed_store(h, "a gone", "another value");
  ASSERT_GT(other, 0);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  kivtest::end_watch old_store(ix + "/store");
  EXPECT_EQ(kiv_embed_update(h, id, "b"), 0);
  if (old_store.watching()) {
    EXPECT_TRUE(old_store.freed()) << "the replaced store was not freed in place";
  }
  EXPECT_EQ(kiv_embed_untag(h, "gone"), 1);
  EXPECT_EQ(kiv_embed_del(h, other), 0);
  EXPECT_EQ(kiv_embed_compact(h, 1), 0);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a process was started from the host";
  EXPECT_EQ(errno, ECHILD);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  kiv_embed_close(h);
  run_result keys = env.run({"-f", ix, "--keys"});
  EXPECT_EQ(keys.status, 0) << keys.err;
  EXPECT_EQ(keys.out, "a\nb\n");
}

TEST(EmbedTexts, ClearTextIsWipedBeforeItsMemoryIsFreed) {
  if (EMBED_SANITIZED) GTEST_SKIP() << "the sanitizers own free() in that build";
#if !EMBED_SANITIZED
  kiv_env env;
  std::string ix = env.root / "ix";
  kiv_embed* h = kiv_embed_open(ix.c_str());
  ASSERT_NE(h, nullptr);
  const char* secret = "wipe-me-4711";
  ASSERT_GT(kiv_embed_store_encrypted(h, "safe", secret, "pw"), 0);
  char* rows = kiv_embed_recall(h, "safe", 0);
  ASSERT_NE(rows, nullptr);
  std::string locked = lines(rows)[0].substr(2);
  kiv_embed_free(rows);
  char* clear = kiv_embed_reveal(locked.c_str(), "pw");
  ASSERT_NE(clear, nullptr);
  EXPECT_STREQ(clear, secret);
  watched_secret = secret;
  kiv_embed_free(clear);
  watched_secret = nullptr;
  EXPECT_EQ(freed_blocks.load(), 1);
  EXPECT_EQ(freed_with_secret.load(), 0) << "the revealed text was freed unwiped";
  kiv_embed_close(h);
#endif
}

// ---------------------------------------------------------------- messages

// The engine's, the importers' and the sync's messages are the command
// line's to print: a host hears nothing on its standard error it did not
// ask for. Each row gives the command line and the library the same index
// and the same input, and the command line's message shows what the host
// would otherwise hear. The corrupt index holds a store line longer than
// any line may be, which a save and a compaction both walk past; the
// stream holds a line without a value, which an import skips with a word;
// an import of links names the key it filed them under; a directory where
// a key's list goes fails the filing of an imported record.
TEST(EmbedMessages, EngineWarningsStayOffTheHostsStandardError) {
  struct op {
    const char* name;
    const char* damage;            // "store": the overlong store line; "posting": a directory at kept's list
    const char* input;             // written to the file INPUT (also the command line's standard input)
    std::vector<std::string> cli;  // INPUT stands for the input file's path
    std::function<bool(kiv_embed*, const std::string& input)> embed;
    const char* heard;  // what the command line says
    int status = 0;     // and its exit status
  };
  const op ops[] = {
      {"save",
       "store",
       "",
       {"-v", "second", "c"},
       [](kiv_embed* h, const std::string&) { return kiv_embed_store(h, "c", "second") > 0; },
       "kiv: warning: the store line at byte "},
      {"compaction",
       "store",
       "",
       {"--compact", "-y"},
       [](kiv_embed* h, const std::string&) { return kiv_embed_compact(h, 0) == 0; },
       "kiv: warning: the store line at byte "},
      {"stream import",
       "",
       "kept -v a value\nno value here\n",
       {"--import"},
       [](kiv_embed* h, const std::string& in) { return kiv_embed_import_bundle(h, in.c_str()) == 0; },
       "import: no -v, skipped: no value here\n"},
      {"link import",
       "",
       "url,title\nhttps://example.org/a,A page\n",
       {"--import-bookmarks", "INPUT"},
       [](kiv_embed* h, const std::string& in) {
         char marker[KIV_EMBED_MARKER_SIZE];
         return kiv_embed_import_links(h, in.c_str(), marker, sizeof marker) == 1;
       },
       "; to undo: kiv --del-under "},
      {"stream import whose filing fails",
       "posting",
       "A|2026-01-01T00:00:00Z|kept|a value\n",
       {"--import"},
       // Read as a payload, and answered as the failure the command line's status 1 reports.
       [](kiv_embed* h, const std::string& in) { return kiv_embed_import_bundle(h, in.c_str()) == -1; },
       "import: stored but not filed under its keys (run kiv --compact): a value\n",
       1},
  };
  for (const auto& o : ops) {
    SCOPED_TRACE(o.name);
    kiv_env env;
    auto make_index = [&](const std::string& ix) {
      ASSERT_EQ(env.run({"--init", "-f", ix}).status, 0);
      ASSERT_EQ(env.run({"-f", ix, "-v", "first", "a"}).status, 0);
      if (std::string_view(o.damage) == "store")
        kivtest::write_file(ix + "/store", kivtest::read_file(ix + "/store") + "2|2026-01-01T00:00:00Z|b|" +
                                               std::string(70000, 'x') + "\n");
      if (std::string_view(o.damage) == "posting") {
        ASSERT_TRUE(std::filesystem::create_directories(ix + "/idx/ke/kept"));
      }
    };
    std::string by_cli = env.root / "by-cli", by_host = env.root / "by-host", input = env.root / "input.csv";
    make_index(by_cli);
    make_index(by_host);
    kivtest::write_file(input, o.input);
    std::vector<std::string> args = {"-f", by_cli};
    for (const auto& a : o.cli) args.push_back(a == "INPUT" ? input : a);
    run_result r = env.run(args, o.input);
    EXPECT_EQ(r.status, o.status) << r.err;
    EXPECT_NE(r.err.find(o.heard), std::string::npos) << r.err;

    ::testing::internal::CaptureStderr();
    kiv_embed* h = kiv_embed_open(by_host.c_str());
    bool done = h && o.embed(h, input);
    kiv_embed_close(h);
    std::string heard = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    EXPECT_EQ(heard, "");
  }
}

// ---------------------------------------------------------------- LAN sync

int free_port() {
  unique_fd fd;
  if (net_listen(0, true, 1, fd) != 0) return -1;
  return net_local_port(fd.get());
}

// A handle's whole recall under KEY.
std::string recall(kiv_embed* h, const char* key) {
  char* rows = kiv_embed_recall(h, key, 0);
  std::string s = rows ? rows : "(null)";
  kiv_embed_free(rows);
  return s;
}

std::string take(char* text) {
  std::string s = text ? text : "(null)";
  kiv_embed_free(text);
  return s;
}

TEST(EmbedLan, AddressesAndRefusals) {
  struct {
    const char* address;
    int local;
  } cases[] = {
      {"192.168.1.20:8766", 1},
      {"http://192.168.1.20/", 1},
      {"laptop", 1},
      {"nas.local", 1},
      {"example.com", 0},
      {"203.0.113.9", 0},  // a documentation address: outside every private range
      {"", -1},
      {"host:0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(kiv_embed_url_is_local(c.address), c.local) << c.address;
  EXPECT_EQ(kiv_embed_url_is_local(nullptr), -1);

  kiv_env env;
  std::string ix = env.root / "ix";
  kiv_embed* h = kiv_embed_open(ix.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_GT(kiv_embed_store(h, "shared", "a shared note"), 0);
  const char* token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(kiv_embed_pull(h, "", token), -1);
  EXPECT_EQ(kiv_embed_pull(h, "127.0.0.1:0", token), -1);
  EXPECT_EQ(kiv_embed_pull(h, "127.0.0.1", nullptr), -1);
  EXPECT_EQ(kiv_embed_sync_pull(nullptr, "127.0.0.1", token), -1);
  EXPECT_EQ(kiv_embed_serve(h, 0, token), -1);
  EXPECT_EQ(kiv_embed_serve(h, 65536, token), -1);
  EXPECT_EQ(kiv_embed_sync_serve(h, 8766, nullptr), -1);
  EXPECT_EQ(take(kiv_embed_sync_serve_tag(h, 8766, token, "two words")), "-1 0 0 0");
  EXPECT_EQ(take(kiv_embed_sync_pull_tag(h, "127.0.0.1", token, "")), "-1 0 0 0");
  EXPECT_EQ(take(kiv_embed_sync_pull_tag(h, "", token, "shared")), "-1 0 0 0");
  EXPECT_EQ(kiv_embed_sync_pull_tag(h, "127.0.0.1", token, nullptr), nullptr);
  EXPECT_EQ(take(kiv_embed_tag_count(h, "shared")), "1 0");
  EXPECT_EQ(kiv_embed_tag_count(h, "two words"), nullptr);
  // Nobody listening: the exchange fails, the arguments were fine.
  int port = free_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(kiv_embed_pull(h, ("127.0.0.1:" + std::to_string(port)).c_str(), token), -2);
  // A port another socket holds cannot be bound.
  unique_fd taken;
  ASSERT_EQ(net_listen(0, true, 1, taken), 0);
  EXPECT_EQ(kiv_embed_serve(h, net_local_port(taken.get()), token), -3);
  kiv_embed_close(h);
}

// A host handle and a peer handle on two indexes, in two threads, over
// loopback: the host's call runs on its own thread until the peer is done.
struct lan_pair {
  kiv_env env;
  std::string host_dir = env.root / "host", peer_dir = env.root / "peer";
  kiv_embed* host = nullptr;
  kiv_embed* peer = nullptr;
  int port = free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  const char* token = "fedcba9876543210fedcba9876543210";
  lan_pair() {
    host = kiv_embed_open(host_dir.c_str());
    peer = kiv_embed_open(peer_dir.c_str());
  }
  ~lan_pair() {
    kiv_embed_close(host);
    kiv_embed_close(peer);
  }
  // Runs HOSTING on a thread and JOINING here until it answers (the host
  // may not listen yet at the first try); both results.
  template <class H, class J>
  std::pair<std::string, std::string> exchange(H hosting, J joining) {
    std::string hosted;
    std::thread t([&] { hosted = hosting(); });
    std::string joined;
    for (int attempt = 0; attempt < 3; ++attempt) {
      joined = joining();
      if (joined.rfind("-2", 0) != 0) break;
    }
    t.join();
    return {hosted, joined};
  }
};

TEST(EmbedLan, TwoWayAndOneWayExchangesOverLoopback) {
  lan_pair p;
  ASSERT_TRUE(p.host && p.peer && p.port > 0);
  ASSERT_GT(kiv_embed_store(p.host, "home", "from the host"), 0);
  ASSERT_GT(kiv_embed_store(p.peer, "home", "from the peer"), 0);
  auto [hosted, joined] =
      p.exchange([&] { return std::to_string(kiv_embed_sync_serve(p.host, p.port, p.token)); },
                 [&] { return std::to_string(kiv_embed_sync_pull(p.peer, p.address.c_str(), p.token)); });
  EXPECT_EQ(hosted, "0");
  EXPECT_EQ(joined, "0");
  EXPECT_EQ(recall(p.host, "home"), "1|from the host\n2|from the peer\n");
  EXPECT_EQ(recall(p.peer, "home"), "1|from the peer\n2|from the host\n");
  // One way: the peer takes the host's new record and gives nothing back.
  ASSERT_GT(kiv_embed_store(p.host, "home", "host only"), 0);
  ASSERT_GT(kiv_embed_store(p.peer, "home", "peer only"), 0);
  auto [hosted1, joined1] =
      p.exchange([&] { return std::to_string(kiv_embed_serve(p.host, p.port, p.token)); },
                 [&] { return std::to_string(kiv_embed_pull(p.peer, p.address.c_str(), p.token)); });
  EXPECT_EQ(hosted1, "0");
  EXPECT_EQ(joined1, "0");
  EXPECT_NE(recall(p.peer, "home").find("|host only\n"), std::string::npos);
  EXPECT_EQ(recall(p.host, "home").find("|peer only\n"), std::string::npos);
}

TEST(EmbedLan, OneTagExchangeReportsItsCounts) {
  lan_pair p;
  ASSERT_TRUE(p.host && p.peer && p.port > 0);
  ASSERT_GT(kiv_embed_store(p.host, "shared", "host shared"), 0);
  ASSERT_GT(kiv_embed_store(p.host, "private", "host private"), 0);
  ASSERT_GT(kiv_embed_store_encrypted(p.host, "shared", "locked note", "pw"), 0);
  ASSERT_GT(kiv_embed_store(p.host, "shared", "on both"), 0);
  ASSERT_GT(kiv_embed_store(p.peer, "shared", "peer shared"), 0);
  ASSERT_GT(kiv_embed_store(p.peer, "misc", "on both"), 0);
  // Sent: the plain records under the tag; the locked one stays here.
  EXPECT_EQ(take(kiv_embed_tag_count(p.host, "shared")), "2 1");
  auto [hosted, joined] =
      p.exchange([&] { return take(kiv_embed_sync_serve_tag(p.host, p.port, p.token, "shared")); },
                 [&] { return take(kiv_embed_sync_pull_tag(p.peer, p.address.c_str(), p.token, "shared")); });
  // Code, sent, arrived (records new here), gained (records here that
  // gained the tag).
  EXPECT_EQ(hosted, "0 2 1 0");
  EXPECT_EQ(joined, "0 1 1 1");
  EXPECT_EQ(take(kiv_embed_keys(p.peer, 2)), "shared misc");
  EXPECT_NE(recall(p.peer, "shared").find("|host shared\n"), std::string::npos);
  EXPECT_NE(recall(p.host, "shared").find("|peer shared\n"), std::string::npos);
  EXPECT_EQ(recall(p.peer, "private"), "");
}

TEST(EmbedExample, PythonHostThroughCtypes) {
  if (EMBED_SANITIZED) GTEST_SKIP() << "python3 cannot load a sanitizer-built library without its runtime";
  kiv_env env;
  run_opts o = env.opts();
  o.binary = "/usr/bin/python3";
  run_result r = run_kiv({EMBED_EXAMPLE, EMBED_LIBRARY, env.root / "ix"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "saved 1\nlocked 2\nrecall 1 call Marina back\nstored 2 kivc:\nrevealed PIN 4711\n"
            "wrong password None\n");
  run_result cli = env.run({"-f", env.root / "ix", "work"});
  EXPECT_EQ(cli.out, "1|call Marina back\n");
}

}  // namespace
