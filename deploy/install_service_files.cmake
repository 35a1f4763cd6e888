# Runs at install time (cmake --install, and CPack's staging install): writes the systemd user
# unit, its optional sandbox drop-in and the launchd agent with the installed paths for the
# prefix of this run.
# Set beforehand: KESTRELANE_SOURCE_DIR, KESTRELANE_BINDIR, KESTRELANE_DATADIR,
# KESTRELANE_DOC_DIR, KESTRELANE_USR_UNIT_DIR, KESTRELANE_LABEL_PREFIX.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
# The user manager reads lib/systemd/user below /usr and /usr/local only; below any other
# prefix (~/.local, which is $XDG_DATA_HOME's parent, or one added to $XDG_DATA_DIRS) it reads
# share/systemd/user.
if(prefix STREQUAL "/usr")
  set(unit_dir "${KESTRELANE_USR_UNIT_DIR}")
elseif(prefix STREQUAL "/usr/local")
  set(unit_dir "/usr/local/lib/systemd/user")
else()
  set(unit_dir "${prefix}/share/systemd/user")
endif()

set(KESTRELANE_INSTALLED_BINARY "${prefix}/${KESTRELANE_BINDIR}/kestrelane-api")
set(KESTRELANE_INSTALLED_DOCDIR "${prefix}/${KESTRELANE_DOC_DIR}")
set(KESTRELANE_INSTALLED_SANDBOX "${prefix}/${KESTRELANE_DATADIR}/kestrelane-api/sandbox.conf")

function(kestrelane_install_generated template destination)
  set(file "$ENV{DESTDIR}${destination}")
  message(STATUS "Installing: ${file}")
  configure_file("${KESTRELANE_SOURCE_DIR}/${template}" "${file}" @ONLY)
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${file}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

kestrelane_install_generated(deploy/kestrelane-api.service.in
                             "${unit_dir}/kestrelane-api.service")
# The namespace sandbox is a drop-in that each user copies into place: it stops the unit from
# starting where user namespaces are forbidden, so it is not one the user manager reads itself.
kestrelane_install_generated(deploy/sandbox.conf.in "${KESTRELANE_INSTALLED_SANDBOX}")
kestrelane_install_generated(deploy/api.plist.in
  "${prefix}/${KESTRELANE_DATADIR}/kestrelane-api/${KESTRELANE_LABEL_PREFIX}.api.plist")
