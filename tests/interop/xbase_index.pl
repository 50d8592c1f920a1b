#!/usr/bin/perl
# Prints every entry of an NDX file in XBase::Index's order: key TAB record.
use strict;
use warnings;
use XBase::Index;
my $index = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;
$index->prepare_select;
while (my @entry = $index->fetch) { print "$entry[0]\t$entry[1]\n"; }
