#!/usr/bin/perl
# Perl XBase as a peer of the interop suite.
#   xbase_peer.pl read FILE    prints the table as JSON (same shape as interop_tool dump)
#   xbase_peer.pl write DIR    writes tables with XBase and the values each should hold
use strict;
use warnings;
use XBase;
use JSON::PP;

my $json = JSON::PP->new->ascii->canonical;

sub read_table {
    my ($file) = @_;
    my $t = XBase->new(name => $file) or die "XBase cannot open $file: " . XBase->errstr;
    my @names = $t->field_names;
    my @types = $t->field_types;
    my (@live, @deleted);
    for my $i (0 .. $t->last_record) {
        my ($deleted, @values) = $t->get_record($i);
        die "XBase cannot read record $i of $file: " . $t->errstr unless defined $deleted;
        my %row;
        @row{@names} = @values;
        push @{ $deleted ? \@deleted : \@live }, \%row;
    }
    $t->close;
    return { fields => [ map { [ $names[$_], $types[$_] ] } 0 .. $#names ],
             live => \@live, deleted => \@deleted };
}

sub texts {
    my @t;
    for my $n (1, 503, 504, 510, 511, 512, 100000) {
        push @t, join('', map { chr(ord('a') + ($_ * 3 + $n) % 26) } 0 .. $n - 1);
    }
    push @t, "first line\r\nsecond line\r\n";
    return @t;
}

sub write_tables {
    my ($dir) = @_;
    for my $version (3, 4) {
        my $name = "$dir/xbase$version.dbf";
        my $t = XBase->create(
            name           => $name,
            version        => $version,
            field_names    => [ 'ID', 'NAME', 'PRICE', 'DAY', 'OK', 'NOTE' ],
            field_types    => [ 'N', 'C', 'N', 'D', 'L', 'M' ],
            field_lengths  => [ 5, 15, 10, 8, 1, 10 ],
            field_decimals => [ 0, 0, 2, undef, undef, undef ],
        ) or die "XBase cannot create $name: " . XBase->errstr;
        my @texts = texts();
        my (@live, @deleted);
        for my $i (0 .. $#texts) {
            my @values = ($i + 1, "name $i", sprintf('%.2f', $i * 1.25), sprintf('2026%02d%02d', $i % 12 + 1, $i + 1),
                          $i % 2 ? 0 : 1, $texts[$i]);
            $t->set_record($i, @values) or die $t->errstr;
            my %row = (ID => $i + 1, NAME => "name $i", PRICE => $values[2], DAY => $values[3],
                       OK => $i % 2 ? 'F' : 'T', NOTE => $texts[$i]);
            if ($i == 2) {
                $t->delete_record($i) or die $t->errstr;
                push @deleted, \%row;
            } else {
                push @live, \%row;
            }
        }
        $t->close;
        open my $out, '>', "$dir/xbase$version.expect.json" or die $!;
        print $out $json->encode({ fields => [ [ 'ID', 'N' ], [ 'NAME', 'C' ], [ 'PRICE', 'N' ], [ 'DAY', 'D' ],
                                               [ 'OK', 'L' ], [ 'NOTE', 'M' ] ],
                                   live => \@live, deleted => \@deleted }), "\n";
        close $out;
    }
}

my ($command, $arg) = @ARGV;
if (defined $arg && $command eq 'read') {
    print $json->encode(read_table($arg)), "\n";
} elsif (defined $arg && $command eq 'write') {
    write_tables($arg);
} else {
    die "usage: xbase_peer.pl read FILE | write DIR\n";
}
