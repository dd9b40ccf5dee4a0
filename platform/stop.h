// stop.h - a polite stop asked from outside (SIGTERM on this platform).
//
// A long-running server asks for the stop request once (kiv_stop_catch),
// then waits for work and for the request together (kiv_wait_or_stop) and
// looks at kiv_stop_requested() between pieces of work, so a request in
// hand is finished and the process ends with its normal exit path (index
// closed, status 0) instead of being cut off mid-answer.
//
// The request is latched: once asked it stays asked. Waits elsewhere that
// retry an interrupted call (net.h) are not cut short by it, which is what
// lets the request in hand complete.
#pragma once

// Routes the stop signal to the latch from now on. 0 / -1. Idempotent.
int kiv_stop_catch();
// True once a stop was asked.
bool kiv_stop_requested();
// Waits until fd is readable or a stop is asked, whichever is first; no
// time limit. 1 readable, 0 a stop was asked, -1 error.
int kiv_wait_or_stop(int fd);
