#pragma once
// Masking for texts of the service exchange (addresses, form bodies, replies)
// before they go to the log.

#include <initializer_list>
#include <string>

#include "SecretMask.h"

// The service's secret names ("password", "session_id", "sessionId",
// "user_password", "pwd") as form values and JSON members, plus the given
// secret texts and their URL-encoded forms.
std::string MaskSecretsForLog(const std::string& text, std::initializer_list<std::string> secrets = {});
