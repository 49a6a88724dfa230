// The client's locks and guarded data are the ones the whole tree shares
// (platform/common/guarded.h).
#pragma once

#include "guarded.h"
