{ Free Pascal's TDbf as the oracle of key order under language drivers.
    collation_peer make DIR TABLE LANG NAMES
      a dBASE IV table NAME C 12, CITY C 8, N N 5 with one record per line
      of the file NAMES (NAME and CITY as the line's bytes in hexadecimal,
      split by a blank; N = the line number), then the language driver byte
      (29) set to LANG; TDbf then builds the production index tags NAME and
      NC (NAME+CITY) and the NDX file n_desc.ndx over N, descending.
    collation_peer walk DIR TABLE INDEX
      the physical record number of every record in the order of INDEX (a
      tag, or an NDX file name), one a line (deleted records shown).
    collation_peer fresh DIR TABLE EXPR KIND
      builds a new index over EXPR and walks it as walk does: KIND tag a
      production index tag FRESH, ndx an NDX file fresh.ndx, desc a
      descending one. Run it on a copy of the files.
  TDbf writes records only under the drivers of its own code page, but
  builds and reads indexes under any driver byte it finds. }
program collation_peer;
{$mode objfpc}{$H+}
uses SysUtils, Classes, db, dbf;

function FromHex(const s: string): string;
var
  i: Integer;
begin
  Result := '';
  i := 1;
  while i < Length(s) do
  begin
    Result := Result + Chr(StrToInt('$' + Copy(s, i, 2)));
    Inc(i, 2);
  end;
end;

function Open(const Dir, Name: string): TDbf;
begin
  Result := TDbf.Create(nil);
  Result.FilePathFull := IncludeTrailingPathDelimiter(Dir);
  Result.TableName := Name;
end;

procedure Make(const Dir, Name: string; Lang: Byte; const NamesFile: string);
var
  t: TDbf;
  lines: TStringList;
  i, cut: Integer;
  f: file of Byte;
begin
  lines := TStringList.Create;
  lines.LoadFromFile(NamesFile);
  t := Open(Dir, Name);
  try
    t.TableLevel := 4;
    t.FieldDefs.Add('NAME', ftString, 12);
    t.FieldDefs.Add('CITY', ftString, 8);
    t.FieldDefs.Add('N', ftInteger, 5);
    t.CreateTable;
    t.Exclusive := True;
    t.Open;
    for i := 0 to lines.Count - 1 do
    begin
      cut := Pos(' ', lines[i]);
      t.Append;
      t.FieldByName('NAME').AsString := FromHex(Copy(lines[i], 1, cut - 1));
      t.FieldByName('CITY').AsString := FromHex(Copy(lines[i], cut + 1, Length(lines[i])));
      t.FieldByName('N').AsInteger := i + 1;
      t.Post;
    end;
    t.Close;
    AssignFile(f, t.FilePathFull + t.TableName);
    Reset(f);
    Seek(f, 29);
    Write(f, Lang);
    CloseFile(f);
    t.Open;
    t.AddIndex('NAME', 'NAME', []);
    t.AddIndex('NC', 'NAME+CITY', []);
    t.AddIndex('n_desc.ndx', 'N', [ixDescending]);
    t.Close;
  finally
    t.Free;
    lines.Free;
  end;
end;

procedure Walk(t: TDbf; const Index: string);
begin
  t.ShowDeleted := True;
  t.ReadOnly := True;
  t.Open;
  if LowerCase(ExtractFileExt(Index)) = '.ndx' then
    t.OpenIndexFile(Index);
  t.IndexName := Index;
  t.First;
  while not t.EOF do
  begin
    WriteLn(t.PhysicalRecNo);
    t.Next;
  end;
  t.Close;
end;

procedure Fresh(const Dir, Name, Expr, Kind: string);
var
  t: TDbf;
begin
  t := Open(Dir, Name);
  try
    t.Exclusive := True;
    t.Open;
    if Kind = 'tag' then
      t.AddIndex('FRESH', Expr, [])
    else if Kind = 'desc' then
      t.AddIndex('fresh.ndx', Expr, [ixDescending])
    else
      t.AddIndex('fresh.ndx', Expr, []);
    t.Close;
    t.Exclusive := False;
    if Kind = 'tag' then
      Walk(t, 'FRESH')
    else
      Walk(t, 'fresh.ndx');
  finally
    t.Free;
  end;
end;

var
  t: TDbf;
begin
  if (ParamCount = 5) and (ParamStr(1) = 'make') then
    Make(ParamStr(2), ParamStr(3), StrToInt(ParamStr(4)), ParamStr(5))
  else if (ParamCount = 4) and (ParamStr(1) = 'walk') then
  begin
    t := Open(ParamStr(2), ParamStr(3));
    try
      Walk(t, ParamStr(4));
    finally
      t.Free;
    end;
  end
  else if (ParamCount = 5) and (ParamStr(1) = 'fresh') then
    Fresh(ParamStr(2), ParamStr(3), ParamStr(4), ParamStr(5))
  else
  begin
    WriteLn(StdErr, 'usage: collation_peer make DIR TABLE LANG NAMES | walk DIR TABLE INDEX | fresh DIR TABLE EXPR KIND');
    Halt(2);
  end;
end.
