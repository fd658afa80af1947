// Rescans: every Rescan seconds a thread of its own reads the area list
// again and looks at the files of every offered base, so that neither a slow
// area list nor a base a writer keeps locked holds up a GROUP.
//
// Threads: the rescan thread alone adds records to the area table (it fills
// the record beyond NArTot, reads its counts and then publishes it by raising
// NArTot with release ordering), marks records gone and changes NAreas; it
// reads only the name, path and format of published records. The counts it
// reads of bases whose files changed are queued for the main thread, which
// takes them in (RescanInstall) between group switches: the area records'
// other fields stay the main thread's.
#pragma once

// Starts the rescan thread when Rescan is set (main thread, once, after the
// area table and the event exist). 0 on success.
int RescanStart();
// Main thread, on STAT_RESCAN: takes in what the last pass found and logs
// the pass. Returns the number of areas added, removed or changed.
int RescanInstall();
// One whole pass at once, on the calling thread, as if by the rescan thread
// followed by RescanInstall (for a thread that owns the table: tests).
int RescanAreas();
