#include "platform/SystemProxy.h"

// Linux keeps no system proxy setting the updater follows: the environment's variables decide.
TSystemProxy CurrentUserProxy() { return {}; }

std::optional<std::string> AutomaticProxyFor(const TSystemProxy&, const std::string&) { return std::nullopt; }
