// Replays a fuzz target's committed corpus (seeds and every input a fuzzer
// once found) through the target's own checks, in the ordinary test build
// and under the sanitizers. A failing input aborts; its name is written to
// standard error first, so the log names the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(proof_fuzz_replay, KIV_FUZZ_NAME) {
  std::vector<std::string> names;
  ASSERT_EQ(fs_list_dir(KIV_CORPUS,
                        [&](const std::string& n, bool is_dir) {
                          if (!is_dir) names.push_back(n);
                          return 0;
                        }),
            0);
  ASSERT_FALSE(names.empty()) << KIV_CORPUS;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string data;
    ASSERT_EQ(fs_read_file(std::string(KIV_CORPUS) + "/" + n, data), 1) << n;
    (void)std::fprintf(stderr, "replay: %s\n", n.c_str());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << n;
  }
}
