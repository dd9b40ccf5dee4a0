// index_fixture.h - a gtest fixture holding one open index in a fresh
// temporary directory: `ix` (the handle) and `dir` (its path), with the
// look-ups most tests make (recall_ids, record_values and dump_text, also for a
// handle of the test's own); index_pair, two indexes made alike for tests
// that compare a batch with one call each; and locked_dir, for tests that
// drive the history writers directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/kiv.h"
#include "engine/list.h"
#include "testutil/testutil.h"

namespace kivtest {

// The lock of an index on an existing directory, for tests that drive the
// history writers directly: token() opens the index and takes its lock the
// first time it is called, and the lock is held from then until the holder
// goes. A test that also calls the engine's locking operations makes them
// before its first token() or through another directory (the lock is not
// re-entrant, and two handles exclude each other).
class locked_dir {
 public:
  explicit locked_dir(std::string dir) : dir_(std::move(dir)) {}
  ~locked_dir() {
    lock_.reset();
    if (opened_) kiv_close(&ix_);
  }
  locked_dir(const locked_dir&) = delete;
  locked_dir& operator=(const locked_dir&) = delete;
  kiv_lock_token token() {
    if (!opened_) {
      opened_ = kiv_open(&ix_, dir_.c_str()) == 0;
      if (opened_) lock_.emplace(&ix_);
    }
    // No token without the lock: a test that cannot have it stops here.
    if (!lock_ || !lock_->ok()) {
      ADD_FAILURE() << "could not open and lock an index in " << dir_;
      std::abort();
    }
    return lock_->token();
  }

 private:
  std::string dir_;
  kiv_index ix_{};
  bool opened_ = false;
  std::optional<kiv_write_lock> lock_;
};

// The ids recall passes for keys (all of them, or any with any = 1).
inline std::vector<long> recall_ids(kiv_index* ix, const std::vector<std::string>& keys, int any = 0) {
  std::vector<std::string_view> v(keys.begin(), keys.end());
  std::vector<long> out;
  EXPECT_EQ(kiv_get(
                ix, v.data(), static_cast<int>(v.size()), any,
                [](long id, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 0;
                },
                &out),
            0);
  return out;
}

// A record's values in store order, each followed by ';'.
inline std::string record_values(kiv_index* ix, long id) {
  std::string s;
  EXPECT_EQ(kiv_record(
                ix, id,
                [](long, std::string_view v, void* u) {
                  *static_cast<std::string*>(u) += std::string(v) + ";";
                  return 0;
                },
                &s),
            0);
  return s;
}

// The dump of the index in dir, as `kiv --dump` prints it.
inline std::string dump_text(const std::string& dir) {
  std::string out;
  EXPECT_EQ(kiv_dump(dir.c_str(),
                     [&out](std::string_view t) {
                       out += t;
                       return 0;
                     }),
            0);
  return out;
}

// Two indexes made by the same steps, for a test that applies one change
// two ways (a batch, and one call per entry) and compares what each left.
// setup(index) runs on each; both are closed when the pair goes.
class index_pair {
 public:
  template <typename Setup>
  explicit index_pair(Setup setup) : one_dir(tmp / "one"), many_dir(tmp / "many") {
    one_open_ = kiv_open(&one, one_dir.c_str()) == 0;
    many_open_ = kiv_open(&many, many_dir.c_str()) == 0;
    EXPECT_TRUE(one_open_ && many_open_) << "could not open two indexes in " << tmp.path();
    if (!one_open_ || !many_open_) return;
    setup(one);
    setup(many);
  }
  ~index_pair() {
    if (one_open_) kiv_close(&one);
    if (many_open_) kiv_close(&many);
  }
  index_pair(const index_pair&) = delete;
  index_pair& operator=(const index_pair&) = delete;
  // Both opened and set up without a fatal failure.
  bool ok() const { return one_open_ && many_open_ && !::testing::Test::HasFatalFailure(); }

  temp_dir tmp;
  kiv_index one{}, many{};
  std::string one_dir, many_dir;

 private:
  bool one_open_ = false, many_open_ = false;
};

class index_test : public ::testing::Test {
 protected:
  temp_dir tmp;
  kiv_index ix{};
  std::string dir;
  void SetUp() override {
    dir = tmp / "ix";
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  }
  void TearDown() override { kiv_close(&ix); }

  std::vector<long> get(const std::vector<std::string>& keys, int any = 0) {
    return recall_ids(&ix, keys, any);
  }
  std::string values(long id) { return record_values(&ix, id); }
};

}  // namespace kivtest
