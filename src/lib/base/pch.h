// Precompiled for every Boost-heavy target (see cmake/Tavro.cmake).
#pragma once
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <expected>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
