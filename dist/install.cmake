# What `cmake --install` puts where: the binary, the documentation with an
# example configuration, the manual page, the systemd unit and the service's
# own configuration. The last two name paths under the prefix, which may be
# chosen as late as `cmake --install --prefix`, so a script run at install
# time writes them.
set(ZELVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "systemd unit folder: relative to the install prefix, or absolute")
set(ZELVANE_CONFIG_DIR "" CACHE STRING
  "Folder of the service's zelvane.toml; empty: /etc/zelvane under the prefixes /usr and /usr/local, <prefix>/etc/zelvane under any other")

install(TARGETS zelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES config/default.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME zelvane.toml)
install(FILES dist/zelvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The Prometheus alert rules and the Grafana dashboard (README: Monitoring).
install(FILES dist/prometheus/zelvane.rules.yml dist/grafana/zelvane.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(CODE "
set(ZELVANE_UNIT_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/dist/zelvane.service.in\")
set(ZELVANE_DEFAULT_CONFIG \"${CMAKE_CURRENT_SOURCE_DIR}/dist/zelvane.toml\")
set(ZELVANE_GENERATED_UNIT \"${CMAKE_CURRENT_BINARY_DIR}/dist/zelvane.service\")
set(ZELVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(ZELVANE_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
set(ZELVANE_SYSTEMD_UNIT_DIR \"${ZELVANE_SYSTEMD_UNIT_DIR}\")
set(ZELVANE_CONFIG_DIR \"${ZELVANE_CONFIG_DIR}\")
")
install(SCRIPT dist/install_service.cmake)
