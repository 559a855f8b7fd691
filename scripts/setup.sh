#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Non-interactive and idempotent: when everything is installed it only checks.
# It never removes a package: a desktop's own audio stack stays as it is.
set -euo pipefail

installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]; }

# The private audio servers of the tests and the demo. PipeWire's (with its
# PulseAudio server, WirePlumber and a D-Bus session bus) coexists with
# PulseAudio, so a bare machine gets both and the tests run on each. A PipeWire
# desktop (pipewire-audio or pipewire-pulse without pulseaudio) gets no
# PulseAudio: installing it there would remove the desktop's audio packages.
audio_servers=(pipewire pipewire-pulse wireplumber dbus)
if installed pulseaudio || ! { installed pipewire-audio || installed pipewire-pulse; }; then
  audio_servers+=(pulseaudio)
fi

packages=(
  # toolchain and test frameworks
  build-essential cmake ccache pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  # the test script's background builds (pgrep)
  procps
  # packaging: CPack's DEB generator (dpkg-shlibdeps, file), the manual pages (scdoc),
  # Debian's package checks (lintian)
  dpkg-dev file scdoc lintian
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
  # runtime, JSON, Unicode
  libasio-dev nlohmann-json3-dev libicu-dev libssl-dev
  # audio: client library and tools, headless servers for tests and the demo, resampler
  libpulse-dev pulseaudio-utils "${audio_servers[@]}" libsoxr-dev
  # echo cancellation on the microphone
  libwebrtc-audio-processing-dev
  # on-device speech recognition and the speech used to test it
  libpocketsphinx-dev pocketsphinx-en-us flite flite1-dev sox
  # context reader: PDF, images, OCR, JPEG
  libpoppler-glib-dev libpoppler-private-dev libcairo2-dev libvips-dev libtesseract-dev tesseract-ocr-eng libturbojpeg0-dev
  fonts-dejavu-core
  # peers and fixture tools for tests and benchmarks
  poppler-utils tesseract-ocr qpdf time python3
  # right-to-left text laid out as a PDF writer does, for the context reader's tests
  libpango1.0-dev
  # the batch recogniser that the speech benchmark compares against
  pocketsphinx
  # a race detector for the context reader's page workers and the libraries they share
  valgrind
)

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq </dev/null
  # --no-remove: apt-get stops rather than remove anything to make room.
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" </dev/null
fi
