# What a maker installs: the release tool, and the updater to copy into the product's program folder.
# The demo's program, the benchmark and the tests stay in the build folder.
# On Windows all of it lies in one folder; on both systems the licence of the code compiled into the
# programs (Monocypher's) lies beside the README.
include(GNUInstallDirs)
if(WIN32)
  install(TARGETS ZelvorUpdate zelvor-sign RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES third_party/monocypher/LICENCE.md DESTINATION . RENAME LICENCE-monocypher.md)
else()
  install(TARGETS ZelvorUpdate zelvor-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvor-update)
  install(FILES third_party/monocypher/LICENCE.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvor-update
          RENAME LICENCE-monocypher.md)
endif()

# `cpack -G TGZ` and `cpack -G DEB` in the build folder pack what the install rules above install;
# in the Windows build, `cpack -G ZIP`.
# The Debian package's dependencies are computed from the binaries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_PACKAGE_NAME zelvor-update)
set(CPACK_PACKAGE_VENDOR Zelvor)
set(CPACK_PACKAGE_CONTACT "Zelvor maintainers <maintainers@zelvor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zelvor's updater and its release tool, zelvor-sign")
set(CPACK_PACKAGE_DESCRIPTION
    "ZelvorUpdate brings the Zelvor product's program folder up to a new version from Update.ini; zelvor-sign makes the key pair and writes and signs that manifest.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY zelvor-update)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read by the updater at run time rather than linked: the trusted CAs for https, the font of the stop
# question's mark, the opener of a first file that is no program.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, fonts-wqy-microhei, xdg-utils")
include(CPack)
