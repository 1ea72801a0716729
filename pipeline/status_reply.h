#pragma once
// Former name of pipeline/replies.h, kept until the last includer moves.
#include "pipeline/replies.h"
