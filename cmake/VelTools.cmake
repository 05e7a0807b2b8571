# Install rules for the command-line tools: one component, tools, that runs on its own from any
# prefix it is installed into and moved to:
#   bin/vel_replay, bin/vel_logcat, bin/vel_plot (its modules in share/velcodec2_hooks/plot/)
#   the libraries vel_replay plays through (the library, the stand-ins and the client variants),
#   the same files the library and hoststubs components install
#   share/man/man1/*.1, the tools' manual pages, where the tree has them
# The executables find the libraries through $ORIGIN, so the prefix moves as a whole.
include(GNUInstallDirs)

file(RELATIVE_PATH vel_tools_libdir /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(vel_replay vel_logcat PROPERTIES INSTALL_RPATH "$ORIGIN/${vel_tools_libdir}")
install(TARGETS vel_replay vel_logcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

set(vel_tools_libraries velcodec2_hooks velcodec2_base hostlog velperf_recorder)
foreach(variant ${VEL_CLIENT_VARIANTS})
  list(APPEND vel_tools_libraries velperf_client_${variant})
endforeach()
install(TARGETS ${vel_tools_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tools)

file(GLOB vel_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
if(vel_man_pages)
  install(FILES ${vel_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
