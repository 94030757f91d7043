# The Debian packages, built with `cpack -G DEB` from a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (so that the library goes to /usr/lib/<multiarch>):
#   libnatprobe1_<version>-1_<arch>.deb and libnatprobe-discovery1_, libnatprobe-dev_,
#   natprobe_, natprobe-reflector_.
# dpkg-shlibdeps computes each package's run-time dependencies from its binaries;
# the two library packages carry a shlibs file, so that a package built against
# one depends on it by itself.

set(NATPROBE_PACKAGE_CONTACT "natprobe authors <natprobe@invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_DEB_COMPONENT_INSTALL ON)
# CPack would put the project's one-line summary above each package's own
# description; cpack_project_config.cmake keeps it out of the DEB generator.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project_config.cmake)
# Only these: a file installed without a component would otherwise make another
# package named natprobe-unspecified.
set(CPACK_COMPONENTS_ALL runtime discovery dev)
set(natprobe_deb_packages runtime:libnatprobe1 discovery:libnatprobe-discovery1
                          dev:libnatprobe-dev)
if(TARGET natprobe_command)
  list(APPEND CPACK_COMPONENTS_ALL command)
  list(APPEND natprobe_deb_packages command:natprobe)
endif()
if(TARGET natprobe-reflector)
  list(APPEND CPACK_COMPONENTS_ALL reflector)
  list(APPEND natprobe_deb_packages reflector:natprobe-reflector)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NATPROBE_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(natprobe_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnatprobe1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Only the two library packages hold a shared library, so only they get a shlibs file.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The exports and their behaviour never change within a soname: any 1.x will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "STUN (RFC 3489) client library: NAT type probe and mapped-address query
natprobe tells an application how it can be reached over UDP through NATs and
firewalls: it asks a STUN server which public address and port it sees for a
local endpoint, or runs the binding tests that classify the path into one NAT
type (open Internet, full cone, restricted cone, port-restricted cone,
symmetric, symmetric firewall, UDP blocked). It speaks the classic format of
RFC 3489 and an extended format with 32-bit types and lengths.
.
This package holds the shared library, libnatprobe.so.1.")

set(CPACK_DEBIAN_DISCOVERY_PACKAGE_NAME libnatprobe-discovery1)
set(CPACK_DEBIAN_DISCOVERY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_DISCOVERY_DESCRIPTION
  "STUN client library: mapped address, NAT behaviour and binding lifetime
natprobe-discovery tells an application how it can be reached over UDP: the
public endpoint of a local one (RFC 8489, or RFC 3489 on request; IPv4 and
IPv6), the NAT's mapping, filtering, hairpinning and port preservation (RFC 5780,
RFC 4787) and how long an idle binding lives. Each job runs as a blocking call
or as a session without I/O of its own, on the application's sockets and clock.
.
This package holds the shared library, libnatprobe-discovery.so.1.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnatprobe-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libnatprobe1 (= ${natprobe_deb_version}), libnatprobe-discovery1 (= ${natprobe_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "STUN client libraries: development files
natprobe tells an application how it can be reached over UDP through NATs and
firewalls: libnatprobe from eleven plain C functions, libnatprobe-discovery
with RFC 5780 behaviour discovery and sessions on the application's sockets.
.
This package holds the headers natprobe.h and natprobe_discovery.h, the .so
links, the CMake package (find_package(natprobe), target natprobe::natprobe;
COMPONENTS discovery, target natprobe::discovery), the pkg-config files
natprobe.pc and natprobe-discovery.pc and the manual pages natprobe(3) and
natprobe-discovery(3).")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME natprobe)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION net)
set(CPACK_DEBIAN_COMMAND_PACKAGE_SUGGESTS natprobe-reflector)
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
  "NAT type probe and public endpoint query (STUN, RFC 3489)
natprobe nat SERVER classifies the NAT on the path to a STUN server and explains
what it means for reachability; natprobe mapped SERVER shows the public endpoint
of a local one; natprobe demo runs everything against a reflector inside the
process, on loopback. Text or JSON output.")

set(CPACK_DEBIAN_REFLECTOR_PACKAGE_NAME natprobe-reflector)
set(CPACK_DEBIAN_REFLECTOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_REFLECTOR_DESCRIPTION
  "STUN binding server for the classic, extended and modern formats
natprobe-reflector answers STUN binding requests in both formats that natprobe
speaks (RFC 3489 and its extended form) and in the modern one (RFC 8489 with
RFC 5780), over IPv4 and IPv6, on a primary and an alternate address and two
ports each, and honours CHANGE-REQUEST, so that a NAT type probe can run the
whole series of tests against it. It answers only the source of a request,
keeps to a per-source rate limit, runs a worker thread per core and comes with
a hardened systemd unit (not enabled on install).")
# The service's options file lives under /etc: a conffile, which dpkg keeps as the
# operator left it on an upgrade and takes away only on --purge. No maintainer
# script enables or starts the unit: it serves loopback only until the addresses
# are set in that file, and the operator decides when it runs.
if(TARGET natprobe-reflector)
  set(natprobe_reflector_conffiles ${CMAKE_CURRENT_BINARY_DIR}/debian/reflector/conffiles)
  file(WRITE ${natprobe_reflector_conffiles}
       "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/natprobe-reflector\n")
  set(CPACK_DEBIAN_REFLECTOR_PACKAGE_CONTROL_EXTRA ${natprobe_reflector_conffiles})
  set(CPACK_DEBIAN_REFLECTOR_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# /usr/share/doc/<package>/copyright, in the packages only: `cmake --install`
# leaves them out (EXCLUDE_FROM_ALL), a component install for CPack takes them.
foreach(component_package IN LISTS natprobe_deb_packages)
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
