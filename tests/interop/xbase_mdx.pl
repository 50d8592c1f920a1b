#!/usr/bin/perl
# Prints every entry of one tag of an MDX file in XBase::Index's order:
# the key's bytes in hex, TAB, the record number.
use strict;
use warnings;
use XBase::Index;
my $index = XBase::Index->new($ARGV[0], tag => $ARGV[1]) or die XBase::Index->errstr;
$index->prepare_select;
while (my @entry = $index->fetch) { print unpack("H*", $entry[0]), "\t$entry[1]\n"; }
