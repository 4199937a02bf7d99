// The standard headers that most of the libraries' sources include, compiled once per build folder
// and taken as a precompiled header by the libraries below the window and by the release tool
// (CMakeLists.txt). Only the standard library, so it holds for every layer that takes it: it gives a
// source nothing the layer rules would not let it include itself.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
