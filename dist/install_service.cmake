# Install-time part of the install: writes the systemd unit for the prefix in
# use and places the service's configuration, keeping one that is already
# there (it is the admin's file from then on).

function(zelvane_under_prefix out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

zelvane_under_prefix(ZELVANE_FULL_BINDIR "${ZELVANE_BINDIR}")
zelvane_under_prefix(ZELVANE_FULL_DOCDIR "${ZELVANE_DOCDIR}")
zelvane_under_prefix(unit_dir "${ZELVANE_SYSTEMD_UNIT_DIR}")
if(ZELVANE_CONFIG_DIR)
  zelvane_under_prefix(ZELVANE_FULL_CONFIG_DIR "${ZELVANE_CONFIG_DIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
  set(ZELVANE_FULL_CONFIG_DIR "/etc/zelvane")
else()
  set(ZELVANE_FULL_CONFIG_DIR "${CMAKE_INSTALL_PREFIX}/etc/zelvane")
endif()

configure_file("${ZELVANE_UNIT_TEMPLATE}" "${ZELVANE_GENERATED_UNIT}" @ONLY)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${ZELVANE_GENERATED_UNIT}")

set(config "$ENV{DESTDIR}${ZELVANE_FULL_CONFIG_DIR}/zelvane.toml")
if(EXISTS "${config}")
  message(STATUS "Keeping: ${config}")
else()
  file(INSTALL DESTINATION "${ZELVANE_FULL_CONFIG_DIR}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${ZELVANE_DEFAULT_CONFIG}" RENAME zelvane.toml)
endif()
