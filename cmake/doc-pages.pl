#!/usr/bin/perl
# The guides as pages of the API reference:
#   perl doc-pages.pl SOURCE OUT INDEX PAGE...
# Copies each PAGE (a path relative to SOURCE that is also its path in the
# installed tree) to OUT/PAGE, and INDEX (written as if it were
# docs/api-reference.md) to OUT/docs/api-reference.md, with the links
# rewritten for the reference's HTML, which the installed tree holds in
# docs/api/html:
# - a link to another page leads to that page's copy, which Doxygen turns
#   into the page's address; one with a fragment leads to the section's label;
# - a link into docs/api/html leads to the file beside the page;
# - any other link, and every image, leads to the installed file, from
#   docs/api/html.
# Every heading below a page's title gets the label <page>-<anchor>, the
# anchor being the one Markdown readers give it, so that the fragments they
# resolve resolve in the reference too. Headings lose their code spans'
# backticks: the reference's navigation shows them as plain text. The guides themselves stay as they
# are: a reader of the installed Markdown follows their links unchanged.
use strict;
use warnings;
use File::Path qw(make_path);
use File::Spec;

my ($source, $out, $index, @pages) = @ARGV;
die "usage: doc-pages.pl SOURCE OUT INDEX PAGE...\n" unless defined $index && @pages;
$out = File::Spec->rel2abs($out);
my %is_page = map { $_ => 1 } (@pages, 'docs/api-reference.md');

sub label_of {    # docs/result-codes.md -> docs_result-codes
    my ($page) = @_;
    $page =~ s/\.md$//;
    $page =~ s{[/.]}{_}g;
    return $page;
}

sub anchor_of {   # "The desktop sample" -> the-desktop-sample
    my ($heading) = @_;
    $heading = lc $heading;
    $heading =~ s/[^a-z0-9 _-]//g;
    $heading =~ s/ /-/g;
    return $heading;
}

sub normalize {   # docs/../sim/x/README.md -> sim/x/README.md
    my @parts;
    for my $part (split m{/}, $_[0]) {
        next if $part eq '' || $part eq '.';
        if ($part eq '..') { pop @parts; } else { push @parts, $part; }
    }
    return join '/', @parts;
}

sub rewrite_link {
    my ($page, $image, $text, $target) = @_;
    my $as_written = "$image\[$text\]($target)";
    return $as_written if $target =~ /^[a-zA-Z][a-zA-Z0-9+.-]*:/;
    my ($path, $fragment) = $target =~ /^([^#]*)(?:#(.*))?$/;
    my $folder = $page =~ m{^(.*)/} ? $1 : '';
    my $installed = $path eq '' ? $page : normalize("$folder/$path");
    if ($is_page{$installed} && $image eq '') {
        # By its absolute path: Doxygen looks a relative one up from its
        # working folder first, where it may find the guide's source.
        return "[$text]($out/$installed)" unless defined $fragment;
        return "[$text](#" . label_of($installed) . "-$fragment)";
    }
    my $href = $installed =~ m{^docs/api/html/(.*)$} ? $1 : "../../../$installed";
    $href .= "#$fragment" if defined $fragment;
    return "<img src=\"$href\" alt=\"$text\"/>" if $image ne '';
    return "<a href=\"$href\">$text</a>";
}

sub write_page {
    my ($page, $from, $to) = @_;
    open my $in, '<', $from or die "$from: $!\n";
    my $label = label_of($page);
    my ($fenced, $titled, $result) = (0, 0, '');
    while (my $line = <$in>) {
        if ($line =~ /^ *```/) {
            $fenced = !$fenced;
        } elsif (!$fenced && $line =~ /^(#+) +(.*?) *$/) {
            # Headings are the reference's navigation, which shows them as
            # plain text: a code span there would show its markup.
            my ($level, $heading) = ($1, $2);
            (my $plain = $heading) =~ s/`//g;
            $line = $titled ? "$level $plain {#$label-" . anchor_of($heading) . "}\n" : "$level $plain\n";
            $titled = 1;
        } elsif (!$fenced) {
            # Left to right: a code span stays as it is, a link (whose text
            # may hold code spans) is rewritten.
            $line =~ s{(`[^`]*`)|(!?)\[((?:`[^`]*`|[^\]`])*)\]\(([^)\s]+)\)}
                      {defined $1 ? $1 : rewrite_link($page, $2, $3, $4)}ge;
        }
        $result .= $line;
    }
    close $in;
    (my $folder = $to) =~ s{/[^/]*$}{};
    make_path($folder);
    open my $fh, '>', $to or die "$to: $!\n";
    print $fh $result;
    close $fh or die "$to: $!\n";
}

write_page($_, "$source/$_", "$out/$_") for @pages;
write_page('docs/api-reference.md', $index, "$out/docs/api-reference.md");
