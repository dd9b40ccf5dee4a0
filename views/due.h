// due.h - reminders: records filed under due:YYYY, due:YYYY-MM or
// due:YYYY-MM-DD, and the listing of those whose day has come.
//
// A due key is an ordinary key (stored canonical, so in lower case) whose
// posting file lives in idx/du with every other key beginning "du". Its date
// part, the text after "due:", has the shape "dddd-dd-dd" cut to length 4,
// 7 or 10. A reminder is due once its date part compares not greater than
// the same number of leading characters of today's local date ("%Y-%m-%d"):
// due:2028 from 2028-01-01, due:2028-11 from 2028-11-01, due:2028-11-02 from
// that day. Finishing a reminder is removing its key.
//
// Reads only: no lock is taken and nothing is written. A concurrent writer
// may make one listing reflect a mix of old and new states, never a torn one
// (see kiv.h on readers).
#pragma once

#include <string_view>

#include "engine/list.h"

inline constexpr int DUE_KEYS_MAX = 64;  // dates recalled in one listing (kiv_get's limit)
inline constexpr std::string_view DUE_PREFIX = "due:";

// -1 KEY does not begin with "due:" (compared without regard to case; an
// empty KEY counts as absent); 1 a valid due key: a date part of length 4,
// 7 or 10 in the shape above, a month (when present) of 01-12 and a day
// (when present) of 01-31, never checked against the month's length; 0
// begins with "due:" but is not such a date. Callers warn on 0 that the key
// never comes due.
int due_key_check(std::string_view key);

// The number of days of MONTH (1-12) in YEAR on the Gregorian calendar.
int due_month_days(int year, int month);

// 1 when KEY is a valid due key (due_key_check gives 1) whose day does not
// exist in its month, such as due:2027-02-30 or due:2028-04-31; 0 otherwise.
// Such a key still comes due (on the first day after the month's last one
// by string order, that is from the next month), so callers only warn.
int due_key_impossible_day(std::string_view key);

// 1 when DATE has length 4, 7 or 10 and the shape "dddd-dd-dd" cut to that
// length (ranges not tested).
bool due_date_shape(std::string_view date);

// Calls cb(id, time, keys, value, user) with the timeline row (list.h) of
// every live record that is due, by ascending id, each record once however
// many of its due keys qualify. TODAY null or empty: the local date, or
// "0000-00-00" when the clock cannot be read; otherwise it must be exactly
// 10 characters (else -1). Only the 64 earliest distinct due dates in use
// are recalled. Returns 0 when nothing is due or idx/du does not exist, -1
// on a read failure (including an unreadable `tomb`: that is an error, never
// "nothing due"), else the first non-zero cb result, which stops the walk.
[[nodiscard]] int kiv_due(const char* dir, const char* today, kiv_row_cb cb, void* user);
// The same walk with any callable f(id, time, keys, value) (walk.h).
template <class F>
[[nodiscard]] int kiv_due(const char* dir, const char* today, F f) {
  return kiv_due(dir, today, kiv_row_walk::thunk<F>, &f);
}
