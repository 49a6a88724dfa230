#include "keslog.h"
