#include "proof_view.h"

#include <stdexcept>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/store.h"
#include "history/del.h"
#include "history/history.h"

namespace proof {

std::map<long, record_view> view_of(const std::string& dir) {
  std::map<long, record_view> out;
  std::map<long, std::string> stored;
  tomb_set dead;
  if (tomb_set_load(dir.c_str(), dead) != 0) throw std::runtime_error("tomb unreadable");
  if (store_each(dir.c_str(), [&](const store_line& l, int64_t) {
        if (dead.contains(l.id)) return 0;
        out[l.id].values.emplace_back(l.value);
        stored[l.id] = std::string(l.keys);
        return 0;
      }) < 0)
    throw std::runtime_error("store unreadable");
  for (auto& [id, v] : out) {
    std::string visible;
    if (kiv_visible_keys(dir.c_str(), id, stored[id], visible) != 0) throw std::runtime_error("ktomb unreadable");
    key_tokens(visible, [&](std::string_view t) {
      std::string c;
      if (key_encode(t, c) == 0) v.keys.insert(c);
    });
  }
  return out;
}

std::string describe(long id, const record_view& v) {
  std::string s = std::to_string(id) + " [";
  for (const auto& x : v.values) s += "'" + x + "' ";
  s += "] keys:";
  for (const auto& k : v.keys) s += " " + k;
  return s;
}

void make_fixture(const std::string& dir) {
  kiv_index ix{};
  if (kiv_open(&ix, dir.c_str()) != 0) throw std::runtime_error("open");
  bool ok = kiv_put(&ix, "alpha beta", "/home/ann/notes.txt") == 1 &&
            kiv_put(&ix, "alpha", "https://example.org/a") == 2 && kiv_put(&ix, "gamma beta", "call Marina back") == 3 &&
            kiv_add(&ix, 3, "https://example.org/marina") == 0 && kiv_put(&ix, "alpha", "deleted one") == 4 &&
            kiv_del(&ix, 4) == 0;
  kiv_close(&ix);
  if (!ok) throw std::runtime_error("fixture");
}

kivtest::run_result run_op(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  kivtest::run_opts o;
  o.binary = KIV_PROOF_OP;
  o.env = env;
  o.stdin_null = true;
  return kivtest::run_kiv(args, o);
}

}  // namespace proof
