# The Debian package of the program (cpack -G DEB; scripts/package builds it). Only
# alpha-bot and its files have install rules. Configure with CMAKE_INSTALL_PREFIX=/usr
# so that the compiled-in resource directory is where the package puts it.
set(CPACK_GENERATOR DEB)
# cpack installs what the build made (scripts/package builds alpha-bot) instead of
# building every test and benchmark first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME alpha-bot)
set(CPACK_PACKAGE_VERSION ${ALPHA_VERSION})
set(CPACK_PACKAGE_VENDOR "Alpha bot")
# Who answers for the package. The default is a placeholder in the reserved .invalid
# domain, which can reach nobody by mistake; a release names its maintainer here
# (docs/release.md).
set(ALPHA_PACKAGE_CONTACT "Alpha bot maintainers <maintainers@alpha-bot.invalid>"
  CACHE STRING "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${ALPHA_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Trading volume bot for one token of the exchange's Alpha market")
set(CPACK_PACKAGE_DESCRIPTION
  "A Qt desktop window that trades one token in repeated buy/sell cycles with the\n\
session of the user's logged-in browser. It keeps config.json and the token list\n\
cache in ~/.local/share/alpha-bot, and reads settings.json from there, else from\n\
${CMAKE_INSTALL_FULL_DATADIR}/alpha-bot/resources. It also runs without a\n\
window (alpha-bot --headless), as the systemd user service alpha-bot@PROFILE\n\
with a daily timer.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies from the shared libraries the program links (dpkg-shlibdeps); Qt's
# platform and sound plugins come with those libraries' packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese glyphs in the window; Qt's own Chinese for the standard buttons; ntpdate for
# the clock setting when run as root (the menu entry never asks for it).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n, ntpdate, sudo")
include(CPack)
