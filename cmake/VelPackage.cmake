# Install rules and the CMake and pkg-config packages. Two components:
#   library    libvelcodec2_hooks.so, its public headers, the packages
#   hoststubs  the host stand-ins: libvelcodec2_base.so, liblog.so, the service recorder and the
#              client variants, with the headers that script them
# The library links libvelcodec2_base.so and liblog.so; on a device the platform provides them, on
# a host only the stand-ins do, so a host consumer needs both components (the package says so).
# Everything installed refers to its prefix relatively: a prefix can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEL_PACKAGE velcodec2_hooks)
set(VEL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${VEL_PACKAGE})
# One directory of its own, so that the platform declarations the public headers include by plain
# name ("VelCodec2Base.h", "PerfClient.h") sit beside vel/ without landing in a shared include/.
set(VEL_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/${VEL_PACKAGE})
set(VEL_HOST_INCLUDE_DIR ${VEL_INCLUDE_DIR}/host)

# Installed libraries find the stand-ins beside them (the library its base and log, each client
# variant the recorder) wherever the prefix is: a loader does not follow an executable's RUNPATH
# into the libraries it loads.
set(VEL_CLIENT_TARGETS "")
foreach(variant ${VEL_CLIENT_VARIANTS})
  list(APPEND VEL_CLIENT_TARGETS velperf_client_${variant})
endforeach()
set_target_properties(velcodec2_hooks ${VEL_CLIENT_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(hostlog PROPERTIES EXPORT_NAME log)

install(TARGETS velcodec2_hooks EXPORT ${VEL_PACKAGE}Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  INCLUDES DESTINATION ${VEL_INCLUDE_DIR})
install(FILES include/vel/VelComponentObserver.h include/vel/VelExport.h include/vel/VelPerfController.h
  DESTINATION ${VEL_INCLUDE_DIR}/vel COMPONENT library)
# Only what the public headers include; AndroidLog.h stays inside the library.
install(FILES platform/VelCodec2Base.h platform/PerfClient.h
  DESTINATION ${VEL_INCLUDE_DIR} COMPONENT library)

# The base stand-in implements what VelCodec2Base.h declares. The headers that script the stand-ins
# come only with vel::hoststubs, the one target a consumer's test links to reach all of them, so
# that a component linking the library sees none of them.
install(TARGETS velcodec2_base EXPORT ${VEL_PACKAGE}HostStubsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hoststubs
  INCLUDES DESTINATION ${VEL_INCLUDE_DIR})
install(TARGETS hostlog velperf_recorder EXPORT ${VEL_PACKAGE}HostStubsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hoststubs)
add_library(vel_hoststubs INTERFACE)
set_target_properties(vel_hoststubs PROPERTIES EXPORT_NAME hoststubs)
target_link_libraries(vel_hoststubs INTERFACE velcodec2_base hostlog velperf_recorder)
install(TARGETS vel_hoststubs EXPORT ${VEL_PACKAGE}HostStubsTargets
  INCLUDES DESTINATION ${VEL_HOST_INCLUDE_DIR} ${VEL_INCLUDE_DIR})
# The variants are loaded by path, never linked: a consumer takes $<TARGET_FILE:vel::velperf_client_full>.
install(TARGETS ${VEL_CLIENT_TARGETS} EXPORT ${VEL_PACKAGE}HostStubsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT hoststubs)
install(FILES hoststubs/base/HostBase.h hoststubs/log/HostLog.h hoststubs/perfclient/PerfServiceRecorder.h
  DESTINATION ${VEL_HOST_INCLUDE_DIR} COMPONENT hoststubs)

install(EXPORT ${VEL_PACKAGE}Targets NAMESPACE vel:: DESTINATION ${VEL_PACKAGE_DIR} COMPONENT library)
install(EXPORT ${VEL_PACKAGE}HostStubsTargets NAMESPACE vel:: DESTINATION ${VEL_PACKAGE_DIR}
  COMPONENT hoststubs)

configure_package_config_file(cmake/${VEL_PACKAGE}Config.cmake.in
  ${PROJECT_BINARY_DIR}/${VEL_PACKAGE}Config.cmake INSTALL_DESTINATION ${VEL_PACKAGE_DIR})
# The exported interface is fixed within a major version.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${VEL_PACKAGE}ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${VEL_PACKAGE}Config.cmake
              ${PROJECT_BINARY_DIR}/${VEL_PACKAGE}ConfigVersion.cmake
  DESTINATION ${VEL_PACKAGE_DIR} COMPONENT library)

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}), so it moves too.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must be relative to the prefix for the package to move")
  endif()
endforeach()
file(RELATIVE_PATH VEL_PC_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VEL_PC_PREFIX "${VEL_PC_PREFIX}")
foreach(pc ${VEL_PACKAGE} ${VEL_PACKAGE}-hoststubs)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/${VEL_PACKAGE}.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
install(FILES ${PROJECT_BINARY_DIR}/${VEL_PACKAGE}-hoststubs.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT hoststubs)
