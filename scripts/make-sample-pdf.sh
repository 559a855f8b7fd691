#!/usr/bin/env bash
# Placeholder: prints the path of a sample PDF for the demo.
echo "$1/none.pdf"
