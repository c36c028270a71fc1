# System libraries used across the tree (Debian 12 packages installed by scripts/bootstrap).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
# ICU: Unicode case mapping and IDNA (UTS #46) for host names.
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# Boost.Asio is used header-only with C++20 coroutines.
add_library(ostrel_asio INTERFACE)
target_link_libraries(ostrel_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(ostrel_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
