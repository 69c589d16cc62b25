#pragma once
// Whether the database answers a trivial statement.

#include "core/error.h"

namespace trel {

class Db;

Status PingDb(Db& db);

}  // namespace trel
