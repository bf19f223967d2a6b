// The kernel's out-of-memory killer and the installer: which processes it
// may end when the machine runs out of memory.
#pragma once

// /proc/<pid>/oom_score_adj values: never chosen, and the kernel's default.
constexpr int kOomNeverKill = -1000;
constexpr int kOomDefault = 0;

// Writes `value` to "/proc/self/oom_score_adj". Children inherit the value
// across fork and exec, so every child of a process that set kOomNeverKill
// puts kOomDefault back for itself: with nothing left that the kernel may
// end, running out of memory would stop the whole machine. False when
// "/proc" is not mounted or the kernel refuses; nothing is reported, and
// the call is async-signal-safe (fit for a child between fork and exec).
bool setOomScoreAdjustment(int value);
