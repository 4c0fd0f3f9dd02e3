// Power-off through PSCI SYSTEM_OFF, over the conduit the device tree's "/psci" node names.
#pragma once

enum class psci_conduit { hvc, smc };

// Returns only when the firmware refused the call.
void psci_system_off(psci_conduit conduit);
