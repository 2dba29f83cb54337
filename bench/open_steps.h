// Steps of an open and a close timed on their own: one bare thread started
// and joined (part of the fair floor), and what the library must do beyond
// that floor at every open: the loader's two registry reads, the reload
// monitor started and stopped, the delivery thread's events and COM join.
#pragma once

namespace bench {

void StartAndJoinThread();
// Each step once, untimed (the counted rows count the calls they make).
void RegistryReadStep();
void MonitorCycle();
void QueueThreadCycle();
// Seconds per step, over n steps.
double RegistryReads(int n);
double MonitorCycles(int n);
// The delivery thread's set-up beyond a bare thread is QueueThreadCycles
// less n times StartAndJoinThread.
double QueueThreadCycles(int n);
// The locks every control object initialises as it is built and deletes as
// it goes: its notification lock, its delivery queue's lock and its service
// pointer's request-queue lock.
void ControlObjectLocks();
// The COM join of the opening thread with which the service objects are
// created, and its balance (a join that succeeded, S_FALSE too, is undone,
// so the thread leaves as it came).
void OpeningThreadJoin();

}  // namespace bench
