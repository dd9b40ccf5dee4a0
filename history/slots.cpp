// slots.cpp - the fixed-width time slots `mts` and `sts`.
//
// Slot N lives at (N-1)*21. The file is opened for update and created only
// when missing; it is never truncated to zero, so a failed open cannot wipe
// every slot. A partial tail (size not a multiple of 21, from a write cut
// short) reads as empty; the whole slots before it keep their times.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/store.h"
#include "history/history.h"
#include "history/side.h"
#include "platform/platform.h"

namespace {

constexpr char EMPTY_SLOT[SLOT_WIDTH + 1] = "                    \n";

bool slot_path(const char* dir, const char* name, std::string& p) { return side::path(dir, name, p); }

// The 20-character stamp and nothing else: no '|', CR or LF inside.
bool stamp_ok(std::string_view t) {
  return t.size() == SLOT_WIDTH - 1 && store_is_stamp(t) && store_time_ok(t) && t[SLOT_WIDTH - 2] == 'Z';
}

int64_t slot_offset(long id) { return static_cast<int64_t>(id - 1) * SLOT_WIDTH; }

// Writes slots from an offset onwards through a bounded buffer, so a far
// id (a damaged or hand-made index) never asks for its whole gap of empty
// slots in memory at once. Any prefix of what it writes is sound: empty
// slots read as empty, and each slot is written whole within one write.
class slot_writer {
 public:
  slot_writer(int fd, int64_t at) : fd_(fd), at_(at) {}
  [[nodiscard]] int empties(int64_t n) {
    for (; n > 0; --n)
      if (add(std::string_view(EMPTY_SLOT, SLOT_WIDTH)) != 0) return -1;
    return 0;
  }
  [[nodiscard]] int add(std::string_view slot) {
    data_.append(slot);
    return data_.size() >= LIMIT ? flush() : 0;
  }
  [[nodiscard]] int flush() {
    if (data_.empty()) return 0;
    kiv_fault_point("slot-write");
    if (fs_pwrite(fd_, data_.data(), data_.size(), at_) != 0) return -1;
    at_ += static_cast<int64_t>(data_.size());
    data_.clear();
    return 0;
  }

 private:
  static constexpr size_t LIMIT = static_cast<size_t>(SLOT_WIDTH) * 65536;  // about 1.3 MiB
  int fd_;
  int64_t at_;
  std::string data_;
};

// The time a 21-byte slot holds, if it holds a valid one.
bool slot_decode(const char* s, std::string* out) {
  if (s[0] == ' ' || s[0] == '\0' || s[SLOT_WIDTH - 1] != '\n') return false;
  std::string_view t(s, SLOT_WIDTH - 1);
  if (!stamp_ok(t) || t.find('\0') != std::string_view::npos) return false;
  if (out) out->assign(t);
  return true;
}

// Opens a slot file for setting slots, creating it when missing but never
// truncating it: the other slots must survive whatever happens here. A
// partial tail is the remains of a cut-short write; it is cut, which keeps
// every whole slot (a crash after the cut only loses the fragment). whole:
// the size after the cut. 0 / -1.
int open_for_setting(const char* dir, const char* name, unique_fd& fd, int64_t& whole) {
  std::string p;
  if (!slot_path(dir, name, p)) return -1;
  if (fs_open(p, KIV_O_WRITE | KIV_O_CREATE, fd) != 1) return -1;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  whole = size - size % SLOT_WIDTH;
  return whole != size && fs_truncate(fd.get(), whole) != 0 ? -1 : 0;
}

}  // namespace

int slot_set(const kiv_lock_token& lock, const char* name, long id, std::string_view time) {
  if (id < 1 || id > KIV_ID_MAX || !stamp_ok(time)) return -1;
  unique_fd fd;
  int64_t whole = 0;
  if (open_for_setting(lock.dir(), name, fd, whole) != 0) return -1;
  int64_t at = slot_offset(id);
  // A gap past the end is filled with empty slots, written with the slot
  // itself when it is short: a crash leaves a shorter file whose tail reads
  // as empty.
  slot_writer out(fd.get(), std::min(whole, at));
  std::string slot(time);
  slot.push_back('\n');
  if ((whole < at && out.empties((at - whole) / SLOT_WIDTH) != 0) || out.add(slot) != 0 || out.flush() != 0)
    return -1;
  return fd.close();
}

int slot_clear(const kiv_lock_token& lock, const char* name, long id) {
  if (id <= 0) return 0;
  std::string p;
  if (!slot_path(lock.dir(), name, p)) return -1;
  unique_fd fd;
  int o = fs_open(p, KIV_O_WRITE, fd);
  if (o <= 0) return o;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  int64_t at = slot_offset(id);
  if (at + SLOT_WIDTH > size) return 0;  // past the end (or in the tail): already empty
  kiv_fault_point("slot-write");
  if (fs_pwrite(fd.get(), EMPTY_SLOT, SLOT_WIDTH, at) != 0) return -1;
  return fd.close();
}

int slot_get(const char* dir, const char* name, long id, std::string* out) {
  if (out) out->clear();
  std::string p;
  if (!slot_path(dir, name, p)) return -1;
  if (id < 1 || id > KIV_ID_MAX) return 0;
  unique_fd fd;
  int o = fs_open(p, KIV_O_READ, fd);
  if (o <= 0) return o;
  fs_info info;
  // A directory opens for reading too; its size says nothing about slots.
  if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) return -1;
  int64_t size = info.size;
  int64_t at = slot_offset(id);
  if (at + SLOT_WIDTH > size) return 0;
  char s[SLOT_WIDTH];
  int64_t n = fs_pread(fd.get(), s, SLOT_WIDTH, at);
  if (n < 0) return -1;
  if (n != SLOT_WIDTH) return 0;
  return slot_decode(s, out) ? 1 : 0;
}

namespace {

// ids >= 1 within the id range, ascending, each once.
std::vector<long> slot_ids(const std::vector<long>& ids) {
  std::vector<long> out;
  out.reserve(ids.size());
  for (long id : ids)
    if (id >= 1 && id <= KIV_ID_MAX) out.push_back(id);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Ids closer than this share one read of the slots between them.
constexpr long SPAN_GAP = 64;
constexpr long SPAN_MAX = 4096;  // slots per read

}  // namespace

int slot_clear_many(const kiv_lock_token& lock, const char* name, const std::vector<long>& ids_in) {
  std::vector<long> ids = slot_ids(ids_in);
  if (ids.empty()) return 0;
  std::string p;
  if (!slot_path(lock.dir(), name, p)) return -1;
  unique_fd fd;
  int o = fs_open(p, KIV_O_WRITE, fd);
  if (o <= 0) return o;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  const long whole_slots = static_cast<long>(size / SLOT_WIDTH);  // a partial tail is already empty
  std::string buf;
  for (size_t i = 0; i < ids.size() && ids[i] <= whole_slots;) {
    // A span: ids[i..j) lying close together, read at once.
    size_t j = i + 1;
    while (j < ids.size() && ids[j] <= whole_slots && ids[j] - ids[j - 1] <= SPAN_GAP &&
           ids[j] - ids[i] < SPAN_MAX)
      ++j;
    const long first = ids[i], last = ids[j - 1];
    const size_t len = static_cast<size_t>(last - first + 1) * SLOT_WIDTH;
    buf.resize(len);
    int64_t got = fs_pread(fd.get(), buf.data(), len, slot_offset(first));
    if (got != static_cast<int64_t>(len)) return -1;
    // Write each run of neighbouring slots that need it in one write.
    for (size_t k = i; k < j;) {
      auto needs = [&](long id) {
        return std::memcmp(buf.data() + (id - first) * SLOT_WIDTH, EMPTY_SLOT, SLOT_WIDTH) != 0;
      };
      if (!needs(ids[k])) {
        ++k;
        continue;
      }
      size_t e = k + 1;
      while (e < j && ids[e] == ids[e - 1] + 1 && needs(ids[e])) ++e;
      std::string run;
      for (size_t n = k; n < e; ++n) run.append(EMPTY_SLOT, SLOT_WIDTH);
      kiv_fault_point("slot-write");
      if (fs_pwrite(fd.get(), run.data(), run.size(), slot_offset(ids[k])) != 0) return -1;
      k = e;
    }
    i = j;
  }
  return fd.close();
}

int slot_set_many(const kiv_lock_token& lock, const char* name, const std::vector<long>& ids_in,
                  std::string_view time) {
  std::vector<std::pair<long, std::string>> entries;
  entries.reserve(ids_in.size());
  for (long id : ids_in) entries.emplace_back(id, std::string(time));
  return slot_set_each(lock, name, entries);
}

int slot_set_each(const kiv_lock_token& lock, const char* name,
                  const std::vector<std::pair<long, std::string>>& in) {
  for (const auto& [id, time] : in)
    if (id < 1 || id > KIV_ID_MAX || !stamp_ok(time)) return -1;  // refused as slot_set refuses them
  // By id; of repeats, the last given counts.
  std::vector<std::pair<long, std::string>> entries(in);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<long, std::string>> slots;
  for (auto& e : entries) {
    if (!slots.empty() && slots.back().first == e.first)
      slots.back() = std::move(e);
    else
      slots.push_back(std::move(e));
  }
  if (slots.empty()) return 0;
  for (auto& e : slots) e.second.push_back('\n');
  unique_fd fd;
  int64_t whole = 0;
  if (open_for_setting(lock.dir(), name, fd, whole) != 0) return -1;
  const long whole_slots = static_cast<long>(whole / SLOT_WIDTH);
  size_t i = 0;
  // Inside the file: one write per run of consecutive ids.
  while (i < slots.size() && slots[i].first <= whole_slots) {
    size_t e = i + 1;
    while (e < slots.size() && slots[e].first <= whole_slots && slots[e].first == slots[e - 1].first + 1) ++e;
    std::string run;
    run.reserve((e - i) * SLOT_WIDTH);
    for (size_t n = i; n < e; ++n) run += slots[n].second;
    kiv_fault_point("slot-write");
    if (fs_pwrite(fd.get(), run.data(), run.size(), slot_offset(slots[i].first)) != 0) return -1;
    i = e;
  }
  if (i < slots.size()) {
    // Past the end: the gaps as empty slots and the set ones, in one write
    // unless that is large; a crash leaves a shorter file whose tail reads
    // as empty.
    slot_writer out(fd.get(), whole);
    long next = whole_slots + 1;
    for (; i < slots.size(); ++i) {
      if (out.empties(slots[i].first - next) != 0 || out.add(slots[i].second) != 0) return -1;
      next = slots[i].first + 1;
    }
    if (out.flush() != 0) return -1;
  }
  return fd.close();
}

int slot_forget_dead(const kiv_lock_token& lock, const char* name) {
  std::string p;
  if (!slot_path(lock.dir(), name, p)) return -1;
  unique_fd fd;
  int o = fs_open(p, KIV_O_WRITE, fd);
  if (o <= 0) return o;
  tomb_set dead;
  if (tomb_set_load(lock.dir(), dead) != 0) return -1;
  if (!dead.any()) return 0;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  constexpr int64_t CHUNK = int64_t{SLOT_WIDTH} * 4096;
  std::string buf(static_cast<size_t>(CHUNK), '\0');
  for (int64_t base = 0; base + SLOT_WIDTH <= size; base += CHUNK) {
    int64_t n = fs_pread(fd.get(), buf.data(), static_cast<size_t>(CHUNK), base);
    if (n < 0) return -1;
    bool dirty = false;
    for (int64_t i = 0; i + SLOT_WIDTH <= n; i += SLOT_WIDTH) {
      char* s = buf.data() + i;
      long id = static_cast<long>((base + i) / SLOT_WIDTH) + 1;
      if (s[0] != ' ' && s[0] != '\0' && dead.contains(id)) {
        std::memcpy(s, EMPTY_SLOT, SLOT_WIDTH);
        dirty = true;
      }
    }
    // Rewrites whole slots in place; the file is never shortened.
    int64_t whole = n - n % SLOT_WIDTH;
    if (dirty && fs_pwrite(fd.get(), buf.data(), static_cast<size_t>(whole), base) != 0) return -1;
  }
  return fd.close();
}

// Edit and survival slots only move forward: whichever order two streams
// are merged in, the later time stays, so the order cannot decide whether
// a record comes back.
static int slot_raise(const kiv_lock_token& lock, const char* name, long id, std::string_view time) {
  std::string cur;
  if (slot_get(lock.dir(), name, id, &cur) == 1 && std::string_view(cur) >= time) return 0;
  return slot_set(lock, name, id, time);
}

int mts_set(const kiv_lock_token& lock, long id, std::string_view time) {
  return slot_raise(lock, "mts", id, time);
}
int mts_clear(const kiv_lock_token& lock, long id) { return slot_clear(lock, "mts", id); }
int mts_get(const char* dir, long id, std::string* out) { return slot_get(dir, "mts", id, out); }
int sts_set(const kiv_lock_token& lock, long id, std::string_view time) {
  return slot_raise(lock, "sts", id, time);
}
int sts_clear(const kiv_lock_token& lock, long id) { return slot_clear(lock, "sts", id); }
int sts_get(const char* dir, long id, std::string* out) { return slot_get(dir, "sts", id, out); }

int sts_active(const char* dir) {
  std::string p;
  if (!slot_path(dir, "sts", p)) return -1;
  return side::active(p);
}

int mts_forget_dead(const kiv_lock_token& lock) {
  int m = slot_forget_dead(lock, "mts");
  int s = slot_forget_dead(lock, "sts");
  return (m != 0 || s != 0) ? -1 : 0;
}

int mts_effective(const char* dir, long id, std::string_view base, std::string* out) {
  out->assign(base);
  std::string t;
  int rc = 0;
  for (const char* name : {"mts", "sts"}) {
    int r = slot_get(dir, name, id, &t);
    if (r < 0) rc = -1;
    if (r == 1 && t > *out) *out = t;
  }
  return rc;
}

int sts_effective(const char* dir, long id, std::string_view base, std::string* out) {
  out->assign(base);
  std::string t;
  int r = sts_get(dir, id, &t);
  if (r == 1 && t > *out) *out = t;
  return r < 0 ? -1 : 0;
}
