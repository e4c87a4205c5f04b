// The start of a run after an earlier one: IDs go on from the last one written, so that no "#N"
// in the status file means two transfers; what the last run left open is named, an offer whose
// time is not up waits again, and every part file that no transfer owns is pointed out.
#pragma once

#include "daemon.h"

namespace iidcc {

void recall_previous_run(Daemon& d);

}  // namespace iidcc
