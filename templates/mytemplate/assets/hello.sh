#!/bin/sh
echo 'user ${templateOption:userUid}'
