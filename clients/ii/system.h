// Transitional, for iidcc.cpp alone until it includes the headers of what it uses.
#pragma once

#include "files.h"
#include "local_route.h"
#include "part_files_io.h"
#include "programs.h"
