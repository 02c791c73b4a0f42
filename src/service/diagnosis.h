#pragma once

// The helpdesk report (--diagnose): gathers what the report shows from this PC (the key file,
// the settings, the port, the service's answer, the service manager, the event loop, the
// browsers' policies) and prints it. Only reads: nothing on the machine is changed.

#include "app/diagnosis.h"
#include "service/service.h"

namespace service {

// Everything the report shows, for the service `definition`.
app::DiagnosisFacts GatherDiagnosis(const ServiceDefinition& definition);

// Prints the report (text, or JSON with `json`) on standard output; returns 0 when the service
// answers, else 1.
int RunDiagnosis(const ServiceDefinition& definition, bool json);

}  // namespace service
