#pragma once

// Whether this is a service build; this program is never one.
bool have_service_build();
