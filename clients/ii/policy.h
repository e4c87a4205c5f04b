// Everything iidcc reads from outside (ii's out lines, peers' offers, the user's commands, its own
// command line, the helper programs' status lines) and every policy it applies to that text.
// Pure: no I/O, no clock, no globals, so that tables of cases can test it directly.
#pragma once

#include "address_policy.h"
#include "auto_accept.h"
#include "commands.h"
#include "file_names.h"
#include "gateway_lines.h"
#include "helper_lines.h"
#include "ii_messages.h"
#include "offers.h"
#include "outside_text.h"
#include "own_address.h"
#include "peer_talk.h"
#include "previous_run.h"
#include "resume.h"
#include "status_text.h"
#include "unfinished.h"
