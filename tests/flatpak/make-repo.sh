#!/bin/sh
# Builds a local flatpak repository for the integration tests, offline:
#   make-repo.sh <work dir> <app version> [<app branch>]
# The first run exports a tiny runtime org.test.Platform (branch 1) and an add-on
# org.test.App.Plugin.Foo in the branches 1.0 and 2.0; every run (re)exports the application
# org.test.App (branch stable, or the one given) with the given release version, its AppStream component,
# hicolor icons and desktop entry, and updates the repository's summary and catalogue.
set -eu
work=$(realpath "$1")
version=$2
app_branch=${3:-stable}
repo=$work/repo
cd "$work"

png() {  # a small valid PNG of the given size
  /usr/bin/python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
n = int(sys.argv[1])
raw = b''.join(b'\x00' + b'\x20\x40\x80' * n for _ in range(n))
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open(sys.argv[2], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', n, n, 8, 2, 0, 0, 0))
                              + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
PY
}

if [ ! -d "$repo" ]; then
  # The base runtime has no SDK to start from, so its build directory is written by hand.
  mkdir -p runtime/usr/bin runtime/files
  echo "runtime" > runtime/usr/bin/marker
  cat > runtime/metadata <<META
[Runtime]
name=org.test.Platform
runtime=org.test.Platform/x86_64/1
sdk=org.test.Platform/x86_64/1
META
  flatpak build-export --runtime "$repo" runtime 1 >/dev/null
  flatpak build-update-repo "$repo" >/dev/null
  # build-init wants the runtime installed: it goes into an installation of the builder's
  # own, apart from the ones under test.
  FLATPAK_USER_DIR=$work/builder flatpak --user remote-add --no-gpg-verify build "file://$repo"
  FLATPAK_USER_DIR=$work/builder flatpak --user install -y --noninteractive build org.test.Platform >/dev/null

  for branch in 1.0 2.0; do
    rm -rf addon
    FLATPAK_USER_DIR=$work/builder flatpak build-init --type=extension --extension-tag=org.test.App.Plugin addon \
      org.test.App.Plugin.Foo org.test.Platform org.test.Platform 1 >/dev/null
    sed -i 's|^ref=.*|ref=app/org.test.App/x86_64/stable|' addon/metadata
    mkdir -p addon/files/share/app-info/xmls
    cat > addon/component.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<components version="0.8" origin="flatpak">
<component type="addon">
  <id>org.test.App.Plugin.Foo</id>
  <extends>org.test.App</extends>
  <name>Foo Plugin</name>
  <summary>Adds foo</summary>
  <project_license>MIT</project_license>
  <releases><release version="$branch.1" date="2024-02-01"/></releases>
  <bundle type="flatpak">runtime/org.test.App.Plugin.Foo/x86_64/$branch</bundle>
</component>
</components>
XML
    gzip -c addon/component.xml > addon/files/share/app-info/xmls/org.test.App.Plugin.Foo.xml.gz
    rm addon/component.xml
    flatpak build-finish addon >/dev/null
    flatpak build-export --runtime "$repo" addon "$branch" >/dev/null
  done
fi

rm -rf app
FLATPAK_USER_DIR=$work/builder flatpak build-init app org.test.App org.test.Platform org.test.Platform 1 >/dev/null
files=app/files
mkdir -p $files/bin $files/share/applications $files/share/app-info/xmls \
  $files/share/app-info/icons/flatpak/64x64 $files/share/icons/hicolor/64x64/apps \
  $files/share/icons/hicolor/128x128/apps
printf '#!/bin/sh\necho %s\n' "$version" > $files/bin/test-app
chmod +x $files/bin/test-app
cat > $files/share/applications/org.test.App.desktop <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test App
Exec=test-app
Icon=org.test.App
DESKTOP
png 64 $files/share/icons/hicolor/64x64/apps/org.test.App.png
png 128 $files/share/icons/hicolor/128x128/apps/org.test.App.png
cp $files/share/icons/hicolor/64x64/apps/org.test.App.png $files/share/app-info/icons/flatpak/64x64/
cat > app/component.xml <<XML
<?xml version="1.0" encoding="UTF-8"?>
<components version="0.8" origin="flatpak">
<component type="desktop-application">
  <id>org.test.App</id>
  <name>Test App</name>
  <summary>A test application</summary>
  <description><p>An application built for the tests.</p></description>
  <project_license>MIT</project_license>
  <url type="homepage">https://example.org/test-app</url>
  <icon type="cached" width="64" height="64">org.test.App.png</icon>
  <categories><category>Utility</category></categories>
  <releases><release version="$version" date="2024-01-01"/></releases>
  <bundle type="flatpak">app/org.test.App/x86_64/$app_branch</bundle>
</component>
</components>
XML
gzip -c app/component.xml > $files/share/app-info/xmls/org.test.App.xml.gz
rm app/component.xml
flatpak build-finish app --command=test-app --extension=org.test.App.Plugin=directory=plugins \
  "--extension=org.test.App.Plugin=versions=1.0;2.0" >/dev/null
flatpak build-export "$repo" app "$app_branch" >/dev/null
flatpak build-update-repo "$repo" >/dev/null
