#pragma once
// The agent core: shared state, router command interface, portal client,
// provisioning run and ladder, unit session.
#include "core/json_text.h"
#include "core/router.h"
#include "core/provisioning.h"
#include "core/state.h"
