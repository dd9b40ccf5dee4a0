// export.cpp - the merge stream's writer.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/key.h"
#include "engine/store.h"
#include "exchange/stream.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "views/doc.h"

namespace {

constexpr std::string_view LOCKED_DOC_MARK = "kivc:@";

// Buffered, checked writes to OUT: the first failure is kept and every
// later write is dropped, so the caller reports it once.
class stream_out {
 public:
  explicit stream_out(std::FILE* out) : out_(out) { buf_.reserve(kCap); }
  void put(std::string_view s) {
    if (failed_) return;
    if (buf_.size() + s.size() > kCap) flush_buf();
    if (s.size() > kCap) {
      write_raw(s);
      return;
    }
    buf_.append(s);
  }
  void put_line(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) put("|");
      put(f);
      first = false;
    }
    put("\n");
  }
  // Flushes everything to the descriptor-level stream. 0 / -1.
  int finish() {
    flush_buf();
    if (!failed_ && (std::fflush(out_) != 0 || std::ferror(out_))) failed_ = true;
    return failed_ ? -1 : 0;
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kCap = 65536;
  void flush_buf() {
    if (!buf_.empty()) write_raw(buf_);
    buf_.clear();
  }
  void write_raw(std::string_view s) {
    if (failed_ || s.empty()) return;
    if (std::fwrite(s.data(), 1, s.size(), out_) != s.size()) failed_ = true;
  }
  std::FILE* out_;
  std::string buf_;
  bool failed_ = false;
};

// The document NAME a value names ("blobs/NAME" or "kivc:@blobs/NAME"), or
// empty.
std::string_view doc_name(std::string_view value) {
  if (value.substr(0, LOCKED_DOC_MARK.size()) == LOCKED_DOC_MARK) value.remove_prefix(LOCKED_DOC_MARK.size());
  if (!kiv_blob_rel_ok(value)) return {};
  return value.substr(DOC_PREFIX.size());
}

// A name the stream can carry: the reader takes SIZE after the line's last
// '|' and refuses names beginning with '.'.
bool name_travels(std::string_view name) {
  return !name.empty() && name[0] != '.' && name.find('|') == std::string_view::npos &&
         name.find('\n') == std::string_view::npos && name.find('\r') == std::string_view::npos;
}

// Reads 21-byte time slots of one slot file through one descriptor.
class slot_reader {
 public:
  slot_reader(const char* dir, const char* name) {
    std::string path;
    if (kiv_path(dir, name, path)) (void)fs_open(path, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd_);
  }
  // The slot's stamp, or empty.
  std::string_view get(long id) {
    if (fd_.get() < 0 || id < 1) return {};
    int64_t n = fs_pread(fd_.get(), slot_, SLOT_WIDTH, static_cast<int64_t>(id - 1) * SLOT_WIDTH);
    if (n != SLOT_WIDTH || slot_[20] != '\n') return {};
    std::string_view t(slot_, 20);
    return store_is_stamp(t) ? t : std::string_view{};
  }

 private:
  unique_fd fd_;
  char slot_[SLOT_WIDTH]{};
};

// Copies exactly size bytes of the open document to the stream. 0; -1 when
// the file gave fewer bytes (it shrank) or a read failed.
int copy_body(int fd, int64_t size, stream_out& out) {
  char chunk[DOC_CHUNK];
  int64_t off = 0;
  while (off < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(sizeof chunk)));
    int64_t n = fs_pread(fd, chunk, want, off);
    if (n <= 0) return -1;
    out.put(std::string_view(chunk, static_cast<size_t>(n)));
    off += n;
  }
  return 0;
}

struct export_state {
  kiv_index* index;
  stream_out* out;
  long cap;
  bool broken = false;  // a document shrank mid-send
};

// Writes the B lines. Only documents some store line names travel.
int export_documents(export_state& st) {
  const char* dir = st.index->dir;
  std::unordered_set<std::string> wanted;
  int w = store_each(dir, [&](const store_line& l, int64_t) {
    std::string_view name = doc_name(l.value);
    if (name.empty()) return 0;
    if (!name_travels(name)) {
      kiv_diagf("export: blobs/%.*s is not sent: a document name with '|' or a leading '.' cannot travel\n",
                static_cast<int>(name.size()), name.data());
      return 0;
    }
    wanted.emplace(name);
    return 0;
  });
  if (w < 0) return -1;
  std::string blobs;
  if (!kiv_path(dir, "blobs", blobs)) return 0;
  std::vector<std::string> names;
  long unreferenced = 0;
  (void)fs_list_dir(blobs, [&](const std::string& name, bool is_dir) {
    if (name.empty() || name[0] == '.') return 0;
    if (is_dir || !wanted.count(name)) {
      ++unreferenced;
      return 0;
    }
    names.push_back(name);
    return 0;
  });
  if (unreferenced > 0) debug("export: %ld blob file(s) no record points at, left here", unreferenced);
  std::sort(names.begin(), names.end());
  long total = 0, held = 0;
  for (const std::string& name : names) {
    if (st.out->failed()) break;
    std::string path;
    if (!kiv_path(dir, "blobs/" + name, path)) continue;
    unique_fd fd;
    if (kiv_blob_open(path, false, fd) != 1) continue;
    int64_t size = fs_size(fd.get());
    if (size < 0) continue;
    if (st.cap > 0 && total + size > st.cap) {
      kiv_diagf("sync: %s is %ld bytes, past the %lu-byte transfer cap: its text stays on this device\n",
                name.c_str(), static_cast<long>(size), static_cast<unsigned long>(st.cap));
      ++held;
      continue;
    }
    total += static_cast<long>(size);
    st.out->put("B|blobs/");
    st.out->put(name);
    st.out->put("|");
    st.out->put(std::to_string(size));
    st.out->put("\n");
    // The size announced is the size sent: one descriptor, exactly SIZE
    // bytes, so the next line never starts inside a body.
    if (copy_body(fd.get(), size, *st.out) != 0) {
      kiv_diagf("export: blobs/%s changed while it was sent; the stream is incomplete\n", name.c_str());
      st.broken = true;
      return -1;
    }
  }
  if (held > 0)
    kiv_diagf("sync: %ld document%s did not travel; everything else did\n", held, held == 1 ? "" : "s");
  return 0;
}

int export_records(export_state& st) {
  const char* dir = st.index->dir;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::unordered_set<long> multi;
  {
    std::string path;
    unique_fd fd;
    if (kiv_path(dir, "multi", path) && fs_open(path, KIV_O_READ, fd) == 1) {
      std::vector<long> ids;
      if (read_id_lines(fd.get(), ids) == 0) multi.insert(ids.begin(), ids.end());
    }
  }
  // Removed keys per record, canonical.
  std::unordered_map<long, std::vector<std::string>> removed;
  if (ktomb_active(dir) > 0) {
    int r = ktomb_each(dir, [&removed](long id, std::string_view, std::string_view, std::string_view key) {
      if (id > 0 && !key.empty()) removed[id].emplace_back(key);
      return 0;
    });
    if (r < 0) return -1;
  }
  // Keys attached earlier than their record's stored time (merged from an
  // older copy of the value), per record, canonical. An A line dates its
  // keys by the record's time, which would make them later than they are;
  // they travel as their T lines instead.
  std::unordered_map<long, std::vector<std::pair<std::string, std::string>>> attached;
  if (katt_active(dir) > 0) {
    int a =
        katt_each(dir, [&attached](long id, std::string_view time, std::string_view, std::string_view key) {
          if (id > 0 && !key.empty()) attached[id].emplace_back(key, time);
          return 0;
        });
    if (a < 0) return -1;
  }
  bool slots = sts_active(dir) > 0;
  slot_reader sts(dir, "sts");
  std::unordered_map<long, std::string> first_hash;  // multi-link records seen
  std::string keys, canon;
  int r = store_each(dir, [&](const store_line& l, int64_t) {
    if (st.out->failed()) return 1;
    if (dead.contains(l.id)) return 0;
    bool is_multi = multi.count(l.id) > 0;
    if (is_multi) {
      auto it = first_hash.find(l.id);
      if (it != first_hash.end()) {
        if (content_hash(l.value) != it->second) {
          st.out->put_line({"M", l.time, it->second, l.value});
          return 0;
        }
      } else {
        first_hash.emplace(l.id, content_hash(l.value));
      }
    }
    std::string_view stored_time = l.time;
    std::string effective(stored_time);
    if (slots) {
      std::string_view s = sts.get(l.id);
      if (!s.empty() && s > stored_time) effective.assign(s);
    }
    std::string_view out_keys = l.keys;
    auto rk = removed.find(l.id);
    auto ak = attached.find(l.id);
    bool older = false;
    if (ak != attached.end())
      for (const auto& [key, time] : ak->second)
        if (std::string_view(time) < stored_time) older = true;
    if ((rk != removed.end() || older) && l.keys.size() < 65536) {
      keys.clear();
      key_tokens(l.keys, [&](std::string_view t) {
        if (key_encode(t, canon) != 0) canon.clear();
        if (rk != removed.end() && !canon.empty() &&
            std::find(rk->second.begin(), rk->second.end(), canon) != rk->second.end())
          return;
        if (older && !canon.empty() && std::any_of(ak->second.begin(), ak->second.end(), [&](const auto& a) {
              return a.first == canon && std::string_view(a.second) < stored_time;
            }))
          return;
        if (keys.size() + 1 + t.size() >= 65535) return;
        if (!keys.empty()) keys.push_back(' ');
        keys.append(t);
      });
      out_keys = keys;
    }
    if (effective != stored_time) st.out->put_line({"C", stored_time, content_hash(l.value)});
    st.out->put_line({"A", effective, out_keys, l.value});
    return 0;
  });
  return r < 0 ? -1 : 0;
}

int export_history(export_state& st) {
  const char* dir = st.index->dir;
  stream_out* out = st.out;
  if (tomb_each(dir, [out](long, std::string_view time, std::string_view hash) {
        if (!hash.empty()) out->put_line({"D", time, hash});
        return 0;
      }) < 0)
    return -1;
  // Key removals go out as K lines, attachments as T lines, alike.
  auto lines_of_kind = [out](const char* kind) {
    return [out, kind](long, std::string_view time, std::string_view hash, std::string_view key) {
      if (!hash.empty() && !key.empty()) out->put_line({kind, time, hash, key});
      return 0;
    };
  };
  if (ktomb_each(dir, lines_of_kind("K")) < 0) return -1;
  if (katt_each(dir, lines_of_kind("T")) < 0) return -1;
  return 0;
}

}  // namespace

int feed_export_capped(kiv_index* index, std::FILE* out, long cap) {
  stream_out so(out);
  export_state st{index, &so, cap};
  int r = export_documents(st);
  if (r == 0 && !so.failed())
    r = edits_each(index->dir,
                   [&so](std::string_view time, std::string_view old_hash, std::string_view value) {
                     so.put_line({"E", time, old_hash, value});
                     return 0;
                   }) < 0
            ? -1
            : 0;
  if (r == 0 && !so.failed()) r = export_records(st);
  if (r == 0 && !so.failed()) r = export_history(st);
  // A failed write is the caller's to report: it knows what OUT is.
  if (so.finish() != 0) return -1;
  if (r != 0 && !st.broken) kiv_diag("export: the index could not be read; the stream is incomplete\n");
  return r;
}

int feed_export(kiv_index* index, std::FILE* out) { return feed_export_capped(index, out, 0); }
