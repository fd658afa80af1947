// Rescans: every Rescan seconds the main thread reads the area list again and
// looks at the files of every offered base. It owns the merge of a new area
// list into the area table and the refresh of the areas' counts; it runs on
// the main thread only, between group switches, so it never races a load.
#pragma once

// One pass: areas new in the list are added to the table (while there is
// room), areas no longer in it are marked gone, areas whose files changed
// get their counts read again (header and index only), failed areas whose
// files changed are tried again. Returns the number of areas changed.
int RescanAreas();
