// Transitional, for iidcc.cpp alone until it includes the headers of what it uses.
#pragma once

#include "part_files_io.h"
