// The header of every component listed in include/corvanessl/components.def,
// so that the export and constants generators see their classes.
#pragma once

#include "components/ipport/ipport_s.h"
#include "components/ipdaemon/ipdaemon_s.h"
#include "components/https/https_s.h"
#include "components/pop/pops_s.h"
#include "components/smtp/smtp_s.h"
#include "components/certmgr/certmgr_s.h"
