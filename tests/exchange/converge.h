// converge.h - the convergence proof's world, shared by every way indexes
// exchange their changes (merge streams piped between two indexes, folder
// sync, the LAN exchange).
//
// A world is several indexes ("devices"), each its own HOME, run through the
// test-clock build of kiv so each device's clock can be skewed and events
// can share a second. Random changes are made on random devices; between
// them a transport lets devices exchange. Once the changes stop, full syncs
// must bring every device to the same canonical state, that state must be
// the one an oracle computes from the global log of changes (the later
// change wins, a tie goes to the removal), and every index must pass
// --check.
//
// The oracle dates each change as the index does: the device's clock, or one
// second after the latest change of that value the device already knew of
// when that is not earlier. What a device knows grows with what it receives:
// a transport says so with world::learn after each exchange.
//
// Value edits (--set) fork nothing while one device edits, but two devices
// that edit the same value before they meet fork its record into two: each
// keeps the other's edit in its log and both new values live on. A change
// of the old value dated at or after an edit is a change of the edited
// record, on every fork (the edits oracle in oracle() and check_keys()).
// Records are named by value, so two copies of a value saved apart are one
// record once they meet: a deletion of either dated after an edit of the
// other deletes the edited value too, and the keys of either may end on
// both the old and the edited value (world::targets says why).
//
// A transport plays one exchange at a time (step) and a full sync (full_sync:
// afterwards every device has received what every other held). A failure
// prints the seed and the log of steps, then shrinks the scenario (drops
// steps while the same check still fails) and prints the smallest one as a
// tape that replay_scenario plays again (KIV_CONVERGE_REPLAY in the soak);
// KIV_CONVERGE_TRACE prints every log, KIV_CONVERGE_SHRINK=0 skips the
// shrinking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace converge {

inline constexpr long T0 = 1767225600;  // 2026-01-01T00:00:00Z

struct device;

struct change {
  std::string value;
  bool live;  // a save or a key change (live) or a deletion (removal)
  long stamp;
  std::vector<std::string> attach = {}, remove = {};  // the keys the change attached and removed
  bool edited = false;                                // the removal of an old value by its edit
  long record = 0;  // the stored time of the record it changed, on its device (0: unknown)
  // A further link added. Only the index it was added on, and copies of
  // that index made since, date later changes of the record after it (the
  // record's edit slot holds it); an index that received it holds its time
  // in the link's store line alone, which dates nothing.
  bool link = false;
  // The indexes whose record the change was made on: the device it was
  // made on and copies of that index made since.
  std::set<const device*> slot = {};
  long seq = 0;  // the order changes were made in (log indexes move)
};

// A value edit: at stamp, the record holding from came to hold to.
struct edit {
  std::string from, to;
  long stamp;
  const device* by = nullptr;  // the device it was made on
  long seq = 0;                // the seq of its change of `to`
  std::set<size_t> knew = {};  // the edits (indexes into edits) that device knew of then
};

// What a scenario drew, step by step (each step's draws in order). A replay
// serves the same draws, so a scenario with some steps left out is the same
// scenario without them; a draw a replay lacks is 0, and each is taken
// modulo its range.
using tape = std::vector<std::vector<int>>;
std::string tape_text(int devices, const tape& t);                // "N:d,d/d,d,d/..."
bool tape_parse(const std::string& text, int& devices, tape& t);  // false when malformed

struct device {
  kivtest::kiv_env env;
  long skew = 0;
  std::set<size_t> known;  // indexes into the world's log
};

// Live values with their keys (lower-cased, sorted, unique, each followed by
// a blank): the state that every device must reach, independent of record
// ids and store order.
using state = std::map<std::string, std::string>;

struct world;

class transport {
 public:
  virtual ~transport() = default;
  // One exchange during the changes, started by device who (it may use
  // w.pick for its partner). Each device that received something is told
  // so with w.learn.
  virtual void step(world& w, int who) = 0;
  // Afterwards every device holds everything any device held before.
  virtual void full_sync(world& w) = 0;
  // The log was cut to the changes of values still live (deletions were
  // forgotten everywhere): entry i is now moved[i], and entries missing
  // from moved are gone. A transport that keeps log indexes renumbers them.
  virtual void renumbered(const std::map<size_t, size_t>& moved) { (void)moved; }
  // A new transport of the same kind, in its first state, for replays of a
  // shrinking scenario; none when the transport cannot be replayed.
  virtual std::unique_ptr<transport> fresh() const { return nullptr; }
};

struct options {
  // Beyond saves, deletions and key removals: tags renamed, every record
  // under a tag deleted, an index copied to a new device, deletions
  // forgotten after a full sync. (Cases kept from before these replay
  // without them, so their random draws stay the same.)
  bool wide = true;
  // Whether the wide operations may copy an index directory to a new device.
  bool clones = true;
  // With the wide operations, documents (whose bodies must arrive whole)
  // and further links of a record (which live and die with it) too.
  bool more = true;
  // With wide and more: value edits (--set), locked values and locked
  // documents too.
  bool edits = true;
};

struct world {
  std::vector<std::unique_ptr<device>> devs;
  std::vector<change> log;
  long now = T0;  // the global clock
  std::ostringstream trace;
  std::mt19937 rng;
  options opt;
  transport* link;
  std::map<std::string, std::string> docs;  // a document's value (its blobs/ path) -> its body
  std::vector<std::string> doc_order;       // the documents' values in the order made (names vary by run)
  struct further_link {
    std::string owner;  // the record's first value
    size_t at;          // the log's size when it was added
    long record;        // the stored time of its record where it was added
  };
  std::map<std::string, further_link> links;  // a further link's value -> its record
  int made = 0;                               // documents and links made so far
  std::vector<edit> edits;                    // every value edit, in the order made
  long seq = 0;                               // the last change's seq
  std::set<std::string> retired;              // values edited away: never saved again
  std::vector<std::string> extra;             // edited and locked values, in the order made
  tape drawn;                                 // the draws so far, one entry per step
  const tape* replay = nullptr;               // the draws to serve instead of the generator's
  size_t draw_at = 0;                         // the next draw of the current step
  kivtest::temp_dir answers;                  // the passphrase answers file of locked values

  world(unsigned seed, int n, const options& o, transport& t);
  int pick(int n);

  // Runs the test-clock kiv on device d at the device's time.
  kivtest::run_result run(device& d, const std::vector<std::string>& args, const std::string& input = {},
                          bool tty = false);
  // Device to has received what from knew (the sender's knowledge), after
  // the exchange. It keeps only what concerns a value it now holds, live or
  // as a deletion record: a deletion or key change of a value it never had
  // leaves nothing in the index, so its later changes cannot be dated by it.
  void learn(device& to, const std::set<size_t>& from);

  // One random change on a random device, or an exchange (transport step).
  void step();

  state state_of(device& d);
  // The live values the global log leaves.
  std::set<std::string> oracle() const;
  // What the global log says of the keys of a converged state: a key is
  // never one no change attached to that value; a key whose latest change
  // (a tie goes to the removal) removed it is gone; a key whose latest
  // change attached it after every deletion of the value is there. (A key
  // attached before a deletion that the value survived elsewhere may or
  // may not be: the record keeps its keys when it survives, and comes back
  // with only the keys of the save when it is saved again.) One line per
  // disagreement; empty when there is none.
  std::string check_keys(const state& s) const;
  // Documents and further links in a converged state on device d: each
  // document's body is the one saved; a link is there only with its record,
  // under the record's keys, and always when the record was not deleted
  // after the link was added. A link on a record that edits forked stays on
  // one fork, the one whose edit first reached the record where the link
  // was added (the order of exchanges decides which): it is there with that
  // fork, and never gone while every fork lives on untouched. One line per
  // disagreement.
  std::string check_more(device& d, const state& s);

 private:
  long stamp_for(device& d, const std::string& value);
  void record(device& d, const std::string& value, bool live, std::vector<std::string> attach = {},
              std::vector<std::string> remove = {});
  long id_of(device& d, const std::string& value);
  std::vector<std::string> under(device& d, const std::string& key);
  // The device's deletion records: value hash -> time stamp.
  std::map<std::string, std::string> deletions(device& d);
  std::set<std::string> values_seen() const;
  void wider_step(int who, int kind);
  void more_step(int who, int kind);
  void edit_step(int who, int kind);
  std::string pick_value();
  // The values change i of the log changes: its own, or, for a change of a
  // value dated at or after that value's edits (keys: any change of it),
  // the values the edits made, on every fork. forked is set when a fork
  // lies on the way.
  std::set<std::string> targets(size_t i, bool keys, bool* forked = nullptr) const;
  // Whether the record live change c was made on was edited afterwards,
  // where c was made, by an edit of its own that did not know e: it forked
  // away from e, and c is a change of that fork's record, not e's.
  bool forked_away(const change& c, const edit& e) const;
  // Every value a record holding v, stored at record, may now hold: one
  // per fork the edits made since left (v itself when none applies).
  std::set<std::string> final_values(const std::string& v, long record) const;
  std::string store_value(device& d, long id);
  // The stored time of the record holding v on device d; 0 when none does.
  long record_time(device& d, const std::string& v);
};

// Runs one seeded scenario (3 to 5 devices, 20 to 39 steps) over transport
// t, then checks convergence, the oracle and --check; failures are reported
// through gtest with the seed and the log. When t can make a fresh copy of
// itself the failing scenario is then shrunk and its smallest form printed.
struct played {
  std::string tape;  // its draws as played (tape_text)
  std::string log;   // its steps
};
played run_scenario(transport& t, unsigned seed, const options& o = {});
// Plays a tape (tape_text) on fresh devices over transport t, with the same
// checks.
played replay_scenario(transport& t, const std::string& text, const options& o = {});
// Drops steps from a failing tape while fails() still holds: halves,
// quarters and so on once each, then single steps until none can go; at
// most `most` tries (their count in *replays).
tape shrink_tape(tape t, const std::function<bool(const tape&)>& fails, int most, int* replays = nullptr);

// Merge streams piped between two indexes: kiv --export on one, kiv --import
// on the other; a step exchanges with one random partner, a full sync runs
// every ordered pair once (the last device to send then holds everything and
// sends it to every other).
class stream_transport : public transport {
 public:
  void step(world& w, int who) override;
  void full_sync(world& w) override;
  void exchange(world& w, int from, int to);
  std::unique_ptr<transport> fresh() const override { return std::make_unique<stream_transport>(); }
};

// True once a fatal failure stopped the scenario, also while a replay's
// failures are held back from the test.
bool stopped();

// Seconds since the epoch of a UTC time stamp (0 when it is none).
long epoch_of(const std::string& stamp);

// A number from the environment, or fallback when unset or empty.
long env_number(const char* name, long fallback);

}  // namespace converge
