#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Non-interactive and idempotent: when everything is installed it only checks.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  # packaging: CPack's DEB generator (dpkg-shlibdeps, file)
  dpkg-dev file
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
  # runtime, JSON, Unicode
  libasio-dev nlohmann-json3-dev libicu-dev libssl-dev
  # audio: client library, headless server for tests and the demo, resampler
  libpulse-dev pulseaudio pulseaudio-utils libsoxr-dev
  # on-device speech recognition and the speech used to test it
  libpocketsphinx-dev pocketsphinx-en-us flite flite1-dev sox
  # context reader: PDF, images, OCR, JPEG
  libpoppler-glib-dev libpoppler-cpp-dev libpoppler-private-dev libcairo2-dev libvips-dev libtesseract-dev tesseract-ocr-eng libturbojpeg0-dev
  fonts-dejavu-core
  # peers and fixture tools for tests and benchmarks
  poppler-utils tesseract-ocr qpdf time python3
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq </dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
