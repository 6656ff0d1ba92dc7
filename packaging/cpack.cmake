# The Debian package that `./dev package` (cpack in build/) makes of the install rules.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tessaline developers")
set(CPACK_PACKAGE_CONTACT "The Tessaline developers <tessaline@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "search and replace strings in the text files of a directory tree")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessaline rewrites every text file of a directory tree whose name matches a
file mask with a list of find and replace pairs, read from a settings file or
typed into its window and saved back into it. Finding ignores case unless Match
case is checked, whole words and every occurrence in a line are options, each
line keeps its own line end, and a file in which nothing is replaced is not
written at all. Preview shows what a run would change without writing anything.
tessaline-cli runs the same from a terminal or a script, with no display: a
preview as a unified diff, JSON Lines, and Undo shared with the window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessaline.example.org")
# The libraries the program links decide the dependencies, not a list kept by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only the binary package; a source archive would pick up whatever lies in the tree.
set(CPACK_SOURCE_GENERATOR "")

include(CPack)
