#!/bin/sh
# Runs as root while the image is built; MESSAGE comes from the "message" option.
set -eu
echo "$MESSAGE" > /etc/hello-feature
