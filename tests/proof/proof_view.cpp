/*
 * Reduces an index to plain values that two runs can be compared by, and supplies the fixture, the
 * check and the child process around such a comparison. view_of works from the directory without
 * calling kiv_open, while make_fixture and check_problems open the index and close it again. Read
 * failures throw in view_of, but check_problems returns them as entries in its list.
 */
#include "proof_view.h"

#include <stdexcept>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/store.h"
#include "history/check.h"
#include "history/del.h"
#include "history/history.h"
#include "views/doc.h"

namespace proof {

std::map<long, record_view> view_of(const std::string& dir) {
  std::map<long, record_view> out;
  std::map<long, std::string> stored;
  tomb_set dead;
  if (tomb_set_load(dir.c_str(), dead) != 0) throw std::runtime_error("tomb unreadable");
  // The tombstones must be loaded before this pass, which drops deleted records line by line.
  if (store_each(dir.c_str(), [&](const store_line& l, int64_t) {
        if (dead.contains(l.id)) return 0;
        // A document is seen by its body: its file name is new on every
        // save, so two runs of one save compare by what they stored.
        std::string body;
        // An unreadable document still adds a value, so a lost file shows as a difference.
        if (!kiv_doc_is_blob(dir.c_str(), l.value))
          out[l.id].values.emplace_back(l.value);
        else if (kiv_doc_read(dir.c_str(), l.value, body) == 0)
          out[l.id].values.push_back("document: " + body);
        else
          out[l.id].values.push_back("missing document " + std::string(l.value));
        // Later lines of an id overwrite this, which loses nothing while they all carry one KEYS
        // text.
        stored[l.id] = std::string(l.keys);
        return 0;
      }) < 0)
    throw std::runtime_error("store unreadable");
  for (auto& entry : out) {
    const long id = entry.first;
    auto& keys = entry.second.keys;
    std::string visible;
    // Takes out removed keys: fixture record 6, stored under "alpha zeta" and then updated with
    // "-zeta", keeps only alpha.
    if (kiv_visible_keys(dir.c_str(), id, stored[id], visible) != 0)
      throw std::runtime_error("ktomb unreadable");
    key_tokens(visible, [&](std::string_view t) {
      std::string c;
      // A token that does not encode is left out; the set hides order and repeats.
      if (key_encode(t, c) == 0) keys.insert(c);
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
  // The order matters, since each save must return the next id: deleting 4 does not free it, so
  // the document gets 5. The first mismatch skips the rest.
  bool ok = kiv_put(&ix, "alpha beta", "/home/ann/notes.txt") == 1 &&
            kiv_put(&ix, "alpha", "https://example.org/a") == 2 &&
            kiv_put(&ix, "gamma beta", "call Marina back") == 3 &&
            kiv_add(&ix, 3, "https://example.org/marina") == 0 && kiv_put(&ix, "alpha", "deleted one") == 4 &&
            kiv_del(&ix, 4) == 0 && kiv_put_value(&ix, "delta", "a document\nof two lines\n") == 5 &&
            kiv_put(&ix, "alpha zeta", "https://example.org/z") == 6 && kiv_update(&ix, 6, "-zeta") == 0 &&
            kiv_put_value(&ix, "delta", "a deleted\ndocument\n") == 7 && kiv_del(&ix, 7) == 0;
  // Closed before the throw, so a failed fixture does not leave the index open.
  kiv_close(&ix);
  if (!ok) throw std::runtime_error("fixture");
}

std::vector<std::string> check_problems(const std::string& dir, const std::set<int>& allowed) {
  std::vector<std::string> out;
  kiv_index ix{};
  if (kiv_open(&ix, dir.c_str()) != 0) return {"the index does not open"};
  struct ctx {
    std::vector<std::string>* out;
    const std::set<int>* allowed;
  } c{&out, &allowed};
  long n = kiv_check(
      &ix,
      [](const kiv_check_problem& p, void* u) {
        auto* c = static_cast<ctx*>(u);
        if (!c->allowed->count(p.kind))
          c->out->push_back(std::string(kiv_check_kind_name(p.kind)) + ": " + std::string(p.text));
        return 0;
      },
      &c);
  kiv_close(&ix);
  // Problems already collected stay; this entry keeps a failed check from looking like an empty,
  // good result.
  if (n < 0) out.push_back("the check could not read the index");
  return out;
}

kivtest::run_result run_op(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  kivtest::run_opts o;
  o.binary = KIV_PROOF_OP;
  o.env = env;
  o.stdin_null = true;
  return kivtest::run_kiv(args, o);
}

}  // namespace proof
