// post.cpp - posting files and the recall merge.
#include "engine/post.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "engine/key.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

int read_ids(int fd, std::vector<long>& ids) { return read_id_lines(fd, ids); }

// Writes ids to the shard's staging copy and renames it over path. The
// staging name begins with '.', which no canonical key does, so it can never
// be another key's list.
int rewrite_list(const std::string& shard_dir, const std::string& path, const std::vector<long>& ids) {
  staging_file f;
  if (f.open(shard_dir + "/.post.tmp", path) != 0) return -1;
  std::string buf;
  for (long id : ids) {
    buf += std::to_string(id);
    buf.push_back('\n');
  }
  if (f.write(buf) != 0) return -1;
  return f.commit();
}

}  // namespace

int post_read_all(const char* dir, std::string_view key, std::vector<long>& ids) {
  ids.clear();
  std::string path;
  int p = key_post_path(dir, key, path, nullptr);
  if (p <= 0) return p;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  return read_ids(fd.get(), ids);
}

int post_append_locked(kiv_index* index, std::string_view key, long id) {
  assert(kiv_lock_held(index));
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  std::string idx;
  if (!kiv_path(index->dir, "idx", idx) || fs_mkdir(idx) != 0 || fs_mkdir(shard) != 0) return -1;
  // One write of the whole line; a torn last id is closed first, so "12"
  // followed by "13\n" can never read as 1213.
  return fs_append(path, std::to_string(id) + "\n");
}

// New records take the largest id so far, so filing them is one append.
int post_insert_locked(kiv_index* index, std::string_view key, long id) {
  return post_insert_many_locked(index, key, std::vector<long>{id});
}

int post_insert_many_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  assert(kiv_lock_held(index));
  if (ids.empty()) return 0;
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  std::string idx;
  if (!kiv_path(index->dir, "idx", idx) || fs_mkdir(idx) != 0 || fs_mkdir(shard) != 0) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o < 0) return -1;
  std::vector<long> have;
  if (o == 1 && read_ids(fd.get(), have) != 0) return -1;
  fd.reset();
  std::vector<long> add(ids);
  std::sort(add.begin(), add.end());
  add.erase(std::unique(add.begin(), add.end()), add.end());
  bool sorted = std::adjacent_find(have.begin(), have.end(), [](long a, long b) { return a >= b; }) == have.end();
  if (sorted && (have.empty() || have.back() < add.front())) {
    std::string lines;
    for (long id : add) lines += std::to_string(id) + "\n";
    return fs_append(path, lines);  // one write; a torn last id is closed first
  }
  std::vector<long> out;
  out.reserve(have.size() + add.size());
  std::sort(have.begin(), have.end());
  std::set_union(have.begin(), have.end(), add.begin(), add.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() == have.size() && sorted) return 0;
  return rewrite_list(shard, path, out);
}

int post_remove_locked(kiv_index* index, std::string_view key, long id) {
  return post_remove_many_locked(index, key, std::vector<long>{id});
}

int post_remove_many_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  assert(kiv_lock_held(index));
  if (ids.empty()) return 0;
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  std::vector<long> have;
  if (read_ids(fd.get(), have) != 0) return -1;
  fd.reset();
  std::vector<long> gone(ids);
  std::sort(gone.begin(), gone.end());
  std::vector<long> out;
  out.reserve(have.size());
  for (long v : have)
    if (!std::binary_search(gone.begin(), gone.end(), v)) out.push_back(v);
  if (out.size() == have.size()) return 0;
  if (out.empty()) return fs_remove(path);
  return rewrite_list(shard, path, out);
}

int post_open(const char* dir, std::string_view key, kiv_cursor& c) {
  post_close(c);
  std::string path;
  int p = key_post_path(dir, key, path, nullptr);
  if (p < 0) return -1;
  if (p == 0) return 0;
  int o = fs_open(path, KIV_O_READ, c.fd);
  if (o == 0) return 0;
  if (o < 0) return -1;  // an unreadable list is an error, never "no match"
  c.reader = std::make_unique<line_reader>(c.fd.get());
  return post_next(c);
}

int post_next(kiv_cursor& c) {
  c.valid = false;
  if (!c.reader) return 0;
  std::string l;
  for (;;) {
    int r = c.reader->read_line(l, 64);
    if (r == 0) return 0;
    if (r < 0) {
      if (c.reader->error()) return -1;
      continue;
    }
    long id = store_parse_id(l);
    if (id <= 0) continue;
    c.id = id;
    c.valid = true;
    return 0;
  }
}

void post_close(kiv_cursor& c) {
  c.reader.reset();
  c.fd.reset();
  c.valid = false;
}

int merge_run(kiv_cursor* cursors, int count, int any, const tomb_set* dead, long after, long limit,
              kiv_id_cb cb, void* user) {
  long last = 0;
  long passed = 0;
  for (;;) {
    long m = 0;
    bool have = false;
    for (int i = 0; i < count; ++i)
      if (cursors[i].valid && (!have || cursors[i].id < m)) {
        m = cursors[i].id;
        have = true;
      }
    if (!have) return 0;
    if (!any) {
      // Once one list is exhausted nothing further can be under all keys.
      for (int i = 0; i < count; ++i)
        if (!cursors[i].valid) return 0;
    }
    bool qualifies = m != last;
    if (!any) {
      for (int i = 0; i < count && qualifies; ++i)
        if (!cursors[i].valid || cursors[i].id != m) qualifies = false;
    }
    if (qualifies && m > after && !(dead && dead->contains(m))) {
      last = m;
      int r = cb(m, user);
      if (r != 0) return r;
      if (limit > 0 && ++passed >= limit) return 0;
    }
    for (int i = 0; i < count; ++i)
      if (cursors[i].valid && cursors[i].id == m && post_next(cursors[i]) != 0) return -1;
  }
}
