// kiv_bench - generates realistic indexes and times engine calls on them.
//
//   kiv_bench gen DIR N SEED       writes an index of N records into DIR (made
//                                  fresh), and DIR.records.tsv / DIR.keys.tsv,
//                                  the same live data for loading into SQLite
//   kiv_bench engine DIR REPS      times engine calls on DIR, prints
//                                  "engine OP MEDIAN_MS" lines; the last
//                                  ones (rename, deletion of a group of
//                                  10,000, compaction) change the index
//
// The index is written straight in its file formats (store lines, `off`,
// `next_id`, `version`, `multi`, `tomb`, `ktomb`, `edits` and the posting
// tree), as a long history of saves, links, edits, deletions and removed
// keys would leave it before a compaction: so a million records take
// seconds instead of a million processes.
//
// Data: values are paths, links and one-line notes of 20-200 bytes, unique
// per record; each record has 1-5 keys drawn from a Zipf distribution
// (s = 1) over 50,000 keys "w1" ... "w50000" (w1 the most common); the key
// "bulk" is on every record up to 10,000 (the group operations' target);
// 1% of the records carry a second link, 2% are deleted, 1% lost a key,
// 0.5% had their value edited. The seed fixes all of it.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/records.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/del.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "views/find.h"

namespace {

constexpr int kKeys = 50000;
constexpr long kBulk = 10000;

const char* const kWords[] = {"alpha",  "budget", "castle",   "delta",  "ember",  "forest",
                              "garden", "harbor", "island",   "jungle", "kernel", "lantern",
                              "meadow", "nectar", "orbit",    "pepper", "quartz", "river",
                              "summit", "timber", "umbrella", "velvet", "willow", "yonder"};
const char* const kNames[] = {"Marina", "Jonas", "Aiko", "Pedro", "Ines", "Tom", "Lea", "Omar"};

// Zipf(s = 1) over 1..n by inverse transform on the cumulative weights.
class zipf {
 public:
  explicit zipf(int n) : cdf_(static_cast<size_t>(n)) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cdf_[static_cast<size_t>(i)] = (sum += 1.0 / (i + 1));
    for (double& c : cdf_) c /= sum;
  }
  int operator()(std::mt19937_64& rng) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) + 1;
  }

 private:
  std::vector<double> cdf_;
};

std::string stamp(unsigned long second) {
  // 2020-01-01 plus `second`, in whole days of 86,400 s: months kept at 28
  // days so the date stays valid without a calendar.
  unsigned long day = second / 86400, rem = second % 86400;
  unsigned long year = 2020 + day / 336 % 7000, month = 1 + (day % 336) / 28, mday = 1 + day % 28;
  char b[64];
  int n = std::snprintf(b, sizeof b, "%04lu-%02lu-%02luT%02lu:%02lu:%02luZ", year, month, mday, rem / 3600,
                        rem / 60 % 60, rem % 60);
  return n > 0 && static_cast<size_t>(n) < sizeof b ? std::string(b) : std::string();
}

std::string make_value(std::mt19937_64& rng, long id) {
  const char* w1 = kWords[rng() % 24];
  const char* w2 = kWords[rng() % 24];
  std::string v;
  switch (rng() % 3) {
    case 0:
      v = std::string("/home/ann/projects/") + w1 + "/" + w2 + "-" + std::to_string(id) + ".txt";
      break;
    case 1:
      v = std::string("https://example.org/") + w1 + "/" + std::to_string(id) + "?ref=" + w2;
      break;
    default:
      v = std::string("call ") + kNames[rng() % 8] + " about the " + w1 + " " + w2 + " plan #" +
          std::to_string(id);
  }
  // Pad some to the long end of the range (20-200 bytes).
  size_t want = 20 + rng() % 181;
  while (v.size() < want) v += std::string(" ") + kWords[rng() % 24];
  if (v.size() > 200) v.resize(200);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(f);
}

int gen(const std::string& dir, long n, uint64_t seed) {
  if (fs_remove_tree(dir) != 0 || fs_mkdir(dir) != 0 || fs_mkdir(dir + "/idx") != 0) return 1;
  std::mt19937_64 rng(seed);
  zipf keys_of(kKeys);
  std::vector<std::string> values(static_cast<size_t>(n) + 1), keys(static_cast<size_t>(n) + 1);
  std::vector<std::string> times(static_cast<size_t>(n) + 1);
  std::unordered_map<std::string, std::vector<long>> post;
  post.reserve(static_cast<size_t>(kKeys) * 2);
  std::vector<char> dead(static_cast<size_t>(n) + 1, 0);
  std::vector<std::pair<long, std::string>> removed;

  std::ofstream store(dir + "/store", std::ios::binary);
  std::string off;
  off.reserve(static_cast<size_t>(n) * OFF_ENTRY);
  int64_t pos = 0;
  long second = 0;
  for (long id = 1; id <= n; ++id) {
    second += 1 + static_cast<long>(rng() % 120);
    times[static_cast<size_t>(id)] = stamp(static_cast<unsigned long>(second));
    std::vector<std::string> ks;
    int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      std::string k = "w" + std::to_string(keys_of(rng));
      if (std::find(ks.begin(), ks.end(), k) == ks.end()) ks.push_back(k);
    }
    if (id <= kBulk) ks.push_back("bulk");
    std::string kt;
    for (const auto& k : ks) kt += (kt.empty() ? "" : " ") + k;
    for (const auto& k : ks) post[k].push_back(id);
    values[static_cast<size_t>(id)] = make_value(rng, id);
    keys[static_cast<size_t>(id)] = kt;
    std::string line = store_format(id, times[static_cast<size_t>(id)], kt, values[static_cast<size_t>(id)]);
    off += off_format(pos);
    pos += static_cast<int64_t>(line.size());
    store << line;
    if (rng() % 100 < 2) dead[static_cast<size_t>(id)] = 1;
    if (rng() % 100 < 1 && ks.size() > 1) removed.emplace_back(id, ks[0]);
  }
  // Further links, appended later in time as links are.
  std::string multi, links;
  std::vector<std::pair<long, std::string>> extra;
  for (long id = 1; id <= n; ++id) {
    if (rng() % 100 != 0) continue;
    std::string v =
        "https://mirror.example.net/" + std::string(kWords[rng() % 24]) + "/" + std::to_string(id);
    second += 30;
    store << store_format(id, stamp(static_cast<unsigned long>(second)), keys[static_cast<size_t>(id)], v);
    multi += std::to_string(id) + "\n";
    extra.emplace_back(id, v);
  }
  store.close();
  if (!store) return 1;

  std::string tomb, ktomb, edits;
  for (long id = 1; id <= n; ++id)
    if (dead[static_cast<size_t>(id)])
      tomb += std::to_string(id) + "|" + stamp(static_cast<unsigned long>(second + id % 1000)) + "|" +
              content_hash(values[static_cast<size_t>(id)]) + "\n";
  for (const auto& [id, k] : removed) {
    ktomb += std::to_string(id) + "|" + stamp(static_cast<unsigned long>(second + 5)) + "|" +
             content_hash(values[static_cast<size_t>(id)]) + "|" + k + "\n";
    auto& v = post[k];
    v.erase(std::remove(v.begin(), v.end(), id), v.end());
  }
  for (long id = 1; id <= n; id += 200)
    edits += stamp(static_cast<unsigned long>(second + 9)) + "|" +
             content_hash("old text of " + std::to_string(id)) + "|" + values[static_cast<size_t>(id)] + "\n";
  if (!write_text(dir + "/off", off) || !write_text(dir + "/next_id", std::to_string(n + 1) + "\n") ||
      !write_text(dir + "/version", "4\n") || !write_text(dir + "/lock", "") ||
      !write_text(dir + "/multi", multi) || !write_text(dir + "/tomb", tomb) ||
      !write_text(dir + "/ktomb", ktomb) || !write_text(dir + "/edits", edits))
    return 1;

  for (auto& [k, ids] : post) {
    if (ids.empty()) continue;
    std::string path, shard;
    if (key_post_path(dir.c_str(), k, path, &shard) != 1 || fs_mkdir(shard) != 0) return 1;
    std::string body;
    for (long id : ids) body += std::to_string(id) + "\n";
    if (!write_text(path, body)) return 1;
  }

  // The same live data for SQLite: records and their (visible) keys.
  std::ofstream rec(dir + ".records.tsv", std::ios::binary), kf(dir + ".keys.tsv", std::ios::binary);
  std::map<long, std::vector<std::string>> gone;
  for (const auto& [id, k] : removed) gone[id].push_back(k);
  for (long id = 1; id <= n; ++id) {
    if (dead[static_cast<size_t>(id)]) continue;
    rec << id << '\t' << times[static_cast<size_t>(id)] << '\t' << keys[static_cast<size_t>(id)] << '\t'
        << values[static_cast<size_t>(id)] << '\n';
    key_tokens(keys[static_cast<size_t>(id)], [&](std::string_view k) {
      auto g = gone.find(id);
      if (g != gone.end() && std::find(g->second.begin(), g->second.end(), k) != g->second.end()) return;
      kf << k << '\t' << id << '\n';
    });
  }
  return rec && kf ? 0 : 1;
}

// ---------------------------------------------------------------- engine timings

using clock_type = std::chrono::steady_clock;

template <class F>
double median_ms(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto a = clock_type::now();
    if (f(i) < 0) {
      kiv_errf("kiv_bench: an operation failed\n");
      std::exit(1);
    }
    t.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int count_cb(long, void* u) {
  ++*static_cast<long*>(u);
  return 0;
}

int engine(const std::string& dir, int reps) {
  kiv_index ix{};
  if (kiv_open(&ix, dir.c_str()) != 0) return 1;
  auto report = [](const char* op, double ms) {
    // The runner reads these figures: one it cannot get fails the run.
    if (std::printf("engine %s %.3f\n", op, ms) < 0 || std::fflush(stdout) != 0) std::exit(1);
  };
  auto get = [&](const std::vector<std::string_view>& keys, int any) {
    return [&ix, keys, any](int) {
      long n = 0;
      return kiv_get(&ix, keys.data(), static_cast<int>(keys.size()), any, count_cb, &n);
    };
  };
  report("get_common", median_ms(reps, get({"w1"}, 0)));
  report("get_rare", median_ms(reps, get({"w40000"}, 0)));
  report("get_two_all", median_ms(reps, get({"w1", "w2000"}, 0)));
  report("get_two_any", median_ms(reps, get({"w1", "w2000"}, 1)));
  // Recall as the command line does it: the ids, then their values in
  // batches of 65,536 through kiv_records.
  report("get_common_values", median_ms(reps, [&](int) {
           std::string_view k[] = {"w1"};
           std::vector<long> ids;
           if (kiv_get(
                   &ix, k, 1, 0,
                   [](long id, void* u) {
                     static_cast<std::vector<long>*>(u)->push_back(id);
                     return 0;
                   },
                   &ids) != 0)
             return -1;
           long bytes = 0;
           for (size_t at = 0; at < ids.size(); at += 65536) {
             std::vector<long> batch(ids.begin() + static_cast<long>(at),
                                     ids.begin() + static_cast<long>(std::min(ids.size(), at + 65536)));
             if (kiv_records(
                     &ix, batch,
                     [](long, std::string_view v, void* u) {
                       *static_cast<long*>(u) += static_cast<long>(v.size());
                       return 0;
                     },
                     nullptr, &bytes) != 0)
               return -1;
           }
           return 0;
         }));
  report("put_new", median_ms(reps, [&](int i) {
           return kiv_put(&ix, "w7 benchnew", "a fresh value from the bench run " + std::to_string(i)) > 0
                      ? 0
                      : -1;
         }));
  report("put_existing", median_ms(reps, [&](int) {
           return kiv_put(&ix, "w7 benchnew", "a fresh value from the bench run 0") > 0 ? 0 : -1;
         }));
  report("update_old_record",
         median_ms(reps, [&](int i) { return kiv_update(&ix, 5, "benchadded" + std::to_string(i)); }));
  std::string v6;
  if (kiv_first_value(
          ix.dir, 6,
          [](long, std::string_view v, void* u) {
            static_cast<std::string*>(u)->assign(v);
            return 0;
          },
          &v6) != 1)
    return 1;
  report("set_value", median_ms(reps, [&](int i) {
           std::string from = i == 0 ? v6 : v6 + " edited " + std::to_string(i - 1);
           return kiv_set_value(&ix, 6, from, v6 + " edited " + std::to_string(i));
         }));
  report("timeline_page", median_ms(reps, [&](int) {
           return kiv_timeline(
               &ix, 0, 20, "", "",
               [](long, std::string_view, std::string_view, std::string_view, void*) { return 0; }, nullptr);
         }));
  auto tag_cb = [](std::string_view, long, void*) { return 0; };
  report("tags", median_ms(reps, [&](int) { return kiv_tags(ix.dir, tag_cb, nullptr); }));
  report("tags_prefix",
         median_ms(reps, [&](int) { return kiv_tags_prefix(ix.dir, "w12", 32, tag_cb, nullptr); }));
  std::FILE* null = std::fopen("/dev/null", "w");
  if (!null) return 1;
  report("find", median_ms(reps, [&](int) { return kiv_find(ix.dir, "marina", null) < 0 ? -1 : 0; }));
  (void)std::fclose(null);  // /dev/null: nothing written there is kept
  // Once each: these change the group of 10,000 records.
  report("rename_bulk", median_ms(1, [&](int) { return kiv_rename_key(&ix, "bulk", "bulky"); }));
  report("del_under_bulk", median_ms(1, [&](int) { return kiv_del_key(&ix, "bulky"); }));
  report("compact", median_ms(1, [&](int) { return kiv_compact(&ix); }));
  kiv_close(&ix);
  return 0;
}

// A command-line number: decimal digits and nothing else.
template <class T>
bool whole_number(const char* s, T& out) {
  const char* end = s + std::strlen(s);
  auto [next, ec] = std::from_chars(s, end, out);
  return ec == std::errc() && next == end && next != s;
}

}  // namespace

int main(int argc, char** argv) {
  kiv_force_binary_mode();
  std::string cmd = argc > 1 ? argv[1] : "";
  long n = 0;
  unsigned long long seed = 0;
  int reps = 0;
  if (cmd == "gen" && argc == 5 && whole_number(argv[3], n) && whole_number(argv[4], seed))
    return gen(argv[2], n, seed);
  if (cmd == "engine" && argc == 4 && whole_number(argv[3], reps)) return engine(argv[2], reps);
  kiv_errf("usage: kiv_bench gen DIR N SEED | kiv_bench engine DIR REPS\n");
  return 2;
}
