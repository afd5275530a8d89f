// A thread start linked in place of the OS's by the unit tests and the
// benchmarks: it counts the threads it started until their entry returns,
// and refuses starts on command, as a host at its thread limit sees.
#pragma once

namespace fake {

// Makes the next `count` thread starts fail, as if out of threads.
void FailThreadStarts(int count);
int LiveThreads();     // threads started that have not returned yet
int ThreadsStarted();  // since the last ResetThreadCounts
int StartsRefused();   // since the last ResetThreadCounts
// Forgets the refusals still to come and the counts of starts; the count of
// live threads stays, as they do.
void ResetThreadCounts();

}  // namespace fake
