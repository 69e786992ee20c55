// The structured logger: levels, records, formats, handlers and loggers.
#pragma once

#include "log/format.h"
#include "log/handler.h"
#include "log/logger.h"
#include "log/record.h"
#include "log/util.h"
#include "log/value.h"
