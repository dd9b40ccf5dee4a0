// The child process of the proof harnesses: runs engine operations on one
// index the way a front end does (open, one operation, close). Run with
// KIV_FAULT_AT=N it stops dead at the Nth write point (exit status 99).
//
//   proof_op [--fsize BYTES] DIR put KEYS VALUE     prints the id (or -1/-4)
//   proof_op [--fsize BYTES] DIR add ID VALUE | set ID OLD NEW | update ID KEYS
//   proof_op [--fsize BYTES] DIR del ID | del-key KEY | untag KEY | rename OLD NEW
//   proof_op [--fsize BYTES] DIR compact | purge     a compaction (purge: forgetting)
//   proof_op [--fsize BYTES] DIR putval KEYS TEXT    a save through the text router:
//                                    a TEXT with an interior line feed becomes
//                                    a document; prints the id (or -1/-4)
//   proof_op [--fsize BYTES] DIR import STREAM   a merge stream (the text itself)
//                                    applied as kiv --import does
//   proof_op DIR writer N SEED MS    random saves, key edits and deletions
//   proof_op DIR reader SEED MS      recalls and record reads, no lock
//   proof_op DIR compactor SEED MS   compactions (now and then a purge) with
//                                    short random pauses between them
//
// --fsize sets RLIMIT_FSIZE (with SIGXFSZ ignored), so a write past BYTES
// fails the way a full disk does. The exit status is 0 when the operation
// succeeded, 1 when it failed, 2 for a usage error.
//
// writer prints "put ID VALUE", "del ID" for each operation that reported
// success, and "err OP RESULT" for each that failed; reader prints each
// distinct "saw ID VALUE" pair and "err ..." for a failed read; compactor
// prints "compactions N" and "err compact" for each failed pass.
//
// Every run installs the documents' on-discard callback, as the front ends
// do, so a compaction or a replacement removes the files it drops.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "exchange/stream.h"
#include "history/compact.h"
#include "history/del.h"
#include "platform/platform.h"
#include "views/doc.h"

namespace {

constexpr int kSharedValues = 40;  // values every writer saves: overlaps
constexpr int kSharedKeys = 12;

std::string shared_key(int i) { return "k" + std::to_string(i); }

int limit_file_size(long bytes) {
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(bytes);
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return -1;
  return ::setrlimit(RLIMIT_FSIZE, &rl);
}

int writer(kiv_index* index, int n, unsigned seed, long ms) {
  std::mt19937 rng(seed);
  int64_t end = kiv_monotonic_ms() + ms;
  std::vector<long> mine;
  for (long count = 0; kiv_monotonic_ms() < end; ++count) {
    int pick = static_cast<int>(rng() % 10);
    if (pick < 5) {
      // A value of this writer alone, under a key no edit touches.
      std::string v = "w" + std::to_string(n) + " note " + std::to_string(count);
      std::string keys = "u" + std::to_string(n) + "-" + std::to_string(count) + " " +
                         shared_key(static_cast<int>(rng() % kSharedKeys));
      long id = kiv_put(index, keys, v);
      if (id > 0) {
        std::printf("put %ld %s\n", id, v.c_str());
        mine.push_back(id);
      } else {
        std::printf("err put %ld\n", id);
      }
    } else if (pick < 8) {
      std::string v = "shared value " + std::to_string(rng() % kSharedValues);
      long id = kiv_put(index, shared_key(static_cast<int>(rng() % kSharedKeys)), v);
      if (id > 0)
        std::printf("put %ld %s\n", id, v.c_str());
      else
        std::printf("err put %ld\n", id);
    } else if (pick == 8 && !mine.empty()) {
      long id = mine[rng() % mine.size()];
      std::string k = shared_key(static_cast<int>(rng() % kSharedKeys));
      std::string keys = (rng() % 2) ? k : "-" + k;
      int r = kiv_update(index, id, keys);
      // A record deleted by another writer refuses edits; that is no error.
      if (r != 0) std::printf("note update %ld %d\n", id, r);
    } else if (!mine.empty()) {
      size_t at = rng() % mine.size();
      long id = mine[at];
      if (kiv_del(index, id) == 0) {
        std::printf("del %ld\n", id);
        mine.erase(mine.begin() + static_cast<long>(at));
      } else {
        std::printf("err del %ld\n", id);
      }
    }
    (void)std::fflush(stdout);
  }
  return 0;
}

int reader_cb(long id, std::string_view value, void* user) {
  auto* seen = static_cast<std::set<std::pair<long, std::string>>*>(user);
  seen->emplace(id, std::string(value));
  return 0;
}

int reader(kiv_index* index, unsigned seed, long ms) {
  std::mt19937 rng(seed);
  int64_t end = kiv_monotonic_ms() + ms;
  std::set<std::pair<long, std::string>> seen;
  int errors = 0;
  while (kiv_monotonic_ms() < end) {
    std::string k[2] = {shared_key(static_cast<int>(rng() % kSharedKeys)),
                        shared_key(static_cast<int>(rng() % kSharedKeys))};
    std::string_view keys[2] = {k[0], k[1]};
    std::vector<long> ids;
    int r = kiv_get(
        index, keys, 1 + static_cast<int>(rng() % 2), static_cast<int>(rng() % 2),
        [](long id, void* u) {
          static_cast<std::vector<long>*>(u)->push_back(id);
          return 0;
        },
        &ids);
    if (r != 0) {
      std::printf("err get %d\n", r);
      ++errors;
    }
    for (size_t i = 0; i < ids.size() && i < 40; ++i) {
      if (kiv_record(index, ids[i], reader_cb, &seen) != 0) {
        std::printf("err record %ld\n", ids[i]);
        ++errors;
      }
    }
  }
  for (const auto& [id, v] : seen) std::printf("saw %ld %s\n", id, v.c_str());
  return errors ? 1 : 0;
}

int compactor(kiv_index* index, unsigned seed, long ms) {
  std::mt19937 rng(seed);
  int64_t end = kiv_monotonic_ms() + ms;
  long passes = 0;
  int errors = 0;
  while (kiv_monotonic_ms() < end) {
    int r = (rng() % 5 == 0) ? kiv_compact_purge(index) : kiv_compact(index);
    if (r == 0) {
      ++passes;
    } else {
      std::printf("err compact %d\n", r);
      ++errors;
    }
    (void)std::fflush(stdout);
    kiv_sleep_ms(static_cast<int>(rng() % 40));
  }
  std::printf("compactions %ld\n", passes);
  return errors ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int a = 1;
  if (a + 1 < argc && std::string(argv[a]) == "--fsize") {
    if (limit_file_size(std::strtol(argv[a + 1], nullptr, 10)) != 0) return 2;
    a += 2;
  }
  if (argc - a < 2) return 2;
  kiv_force_binary_mode();
  kiv_index index{};
  if (kiv_open(&index, argv[a]) != 0) {
    std::printf("open failed\n");
    return 1;
  }
  kiv_on_discard(&index, kiv_doc_discard_cb, &index);
  std::string op = argv[a + 1];
  char** v = argv + a + 2;
  int n = argc - a - 2;
  long r = -1;
  bool prints_id = op == "put" || op == "putval";
  if (op == "put" && n == 2) {
    r = kiv_put(&index, v[0], v[1]);
    std::printf("%ld\n", r);
    r = r > 0 ? 0 : -1;
  } else if (op == "putval" && n == 2) {
    r = kiv_put_value(&index, v[0], v[1]);
    std::printf("%ld\n", r);
    r = r > 0 ? 0 : -1;
  } else if (op == "compact" && n == 0) {
    r = kiv_compact(&index);
  } else if (op == "purge" && n == 0) {
    r = kiv_compact_purge(&index);
  } else if (op == "compactor" && n == 2) {
    r = compactor(&index, static_cast<unsigned>(std::strtol(v[0], nullptr, 10)),
                  std::strtol(v[1], nullptr, 10));
  } else if (op == "add" && n == 2) {
    r = kiv_add(&index, std::strtol(v[0], nullptr, 10), v[1]);
  } else if (op == "set" && n == 3) {
    r = kiv_set_value(&index, std::strtol(v[0], nullptr, 10), v[1], v[2]);
  } else if (op == "update" && n == 2) {
    r = kiv_update(&index, std::strtol(v[0], nullptr, 10), v[1]);
  } else if (op == "del" && n == 1) {
    r = kiv_del(&index, std::strtol(v[0], nullptr, 10));
  } else if (op == "del-key" && n == 1) {
    r = kiv_del_key(&index, v[0]);
  } else if (op == "untag" && n == 1) {
    r = kiv_untag_key(&index, v[0]);
  } else if (op == "rename" && n == 2) {
    r = kiv_rename_key(&index, v[0], v[1]);
  } else if (op == "import" && n == 1) {
    std::FILE* in = std::tmpfile();
    std::string text = v[0];
    if (in && std::fwrite(text.data(), 1, text.size(), in) == text.size() && std::fflush(in) == 0) {
      std::rewind(in);
      import_counts counts;
      long got = feed_import_stream(&index, in, counts);
      r = got >= 0 && counts.failed == 0 && counts.skipped == 0 ? 0 : -1;
    }
    if (in) (void)std::fclose(in);
  } else if (op == "writer" && n == 3) {
    r = writer(&index, static_cast<int>(std::strtol(v[0], nullptr, 10)),
               static_cast<unsigned>(std::strtol(v[1], nullptr, 10)), std::strtol(v[2], nullptr, 10));
  } else if (op == "reader" && n == 2) {
    r = reader(&index, static_cast<unsigned>(std::strtol(v[0], nullptr, 10)), std::strtol(v[1], nullptr, 10));
  } else {
    kiv_close(&index);
    return 2;
  }
  kiv_close(&index);
  if (!prints_id) std::printf("%ld\n", r);
  return r < 0 ? 1 : 0;
}
