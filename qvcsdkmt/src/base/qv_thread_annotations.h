// The client's thread-safety annotations are the ones the whole tree shares
// (platform/common/thread_annotations.h).
#pragma once

#include "thread_annotations.h"
